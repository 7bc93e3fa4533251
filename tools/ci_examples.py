#!/usr/bin/env python3
"""Runs the script lines of the CI examples in a tree where the CI step is
installed, as each CI system would: examples/gitlab-ci.yml once per job of
its parallel: count, with CI_NODE_INDEX and CI_NODE_TOTAL set, and
examples/github-workflow.yml once per value of its shard matrix, with
${{ matrix.shard }} put in. Checks that every job passed, left its report
and JUnit XML, and that the jobs together ran every name exactly once.
Exits with 1 and says why otherwise."""

import os
import re
import subprocess
import sys

import yaml


def run_job(tree, label, lines, env):
    for name in ("test-report.txt", "junit.xml"):
        if os.path.exists(os.path.join(tree, name)):
            os.remove(os.path.join(tree, name))
    for line in lines:
        done = subprocess.run(["bash", "-c", line], cwd=tree, env=env, capture_output=True, text=True)
        print(f"{label}: $ {line}\n{done.stdout}{done.stderr}", end="")
        if done.returncode != 0:
            sys.exit(f"ci_examples: {label}: exit status {done.returncode}")
    for name in ("test-report.txt", "junit.xml"):
        if not os.path.exists(os.path.join(tree, name)):
            sys.exit(f"ci_examples: {label}: left no {name}")
    with open(os.path.join(tree, "test-report.txt"), encoding="utf-8") as report:
        listed = re.match(r"test : \[(.*)\]\n", report.read())
    return listed.group(1).split() if listed and listed.group(1) else []


def main():
    examples, tree = sys.argv[1], sys.argv[2]
    base = dict(os.environ, CI="true")
    with open(os.path.join(examples, "gitlab-ci.yml"), encoding="utf-8") as stream:
        gitlab = yaml.safe_load(stream)
    with open(os.path.join(examples, "github-workflow.yml"), encoding="utf-8") as stream:
        github = yaml.safe_load(stream)
    wanted = None
    for job_name, job in gitlab.items():
        if not isinstance(job, dict) or "script" not in job:
            continue
        assert job["artifacts"]["when"] == "always" and "junit" in job["artifacts"]["reports"], job_name
        total = int(job.get("parallel", 1))
        ran = []
        for index in range(1, total + 1):
            env = dict(base, CI_NODE_INDEX=str(index), CI_NODE_TOTAL=str(total))
            ran += run_job(tree, f"gitlab {job_name} {index}/{total}", job["script"], env)
        wanted = wanted or sorted(ran)
        if sorted(ran) != wanted or len(ran) != len(set(ran)):
            sys.exit(f"ci_examples: gitlab {job_name}: the shards ran {ran}")
        print(f"ci_examples: gitlab {job_name}: {total} jobs ran {sorted(ran)}, each name once")
    for job_name, job in github["jobs"].items():
        shards = job["strategy"]["matrix"]["shard"]
        lines = [step["run"] for step in job["steps"] if "run" in step]
        ran = []
        for shard in shards:
            put = [line.replace("${{ matrix.shard }}", str(shard)) for line in lines]
            ran += run_job(tree, f"github {job_name} {shard}", put, base)
        if sorted(ran) != wanted or len(ran) != len(set(ran)):
            sys.exit(f"ci_examples: github {job_name}: the shards ran {ran}")
        print(f"ci_examples: github {job_name}: {len(shards)} jobs ran {sorted(ran)}, each name once")


if __name__ == "__main__":
    main()
