#!/usr/bin/env python3
"""Runs the script lines of the CI examples in a tree where the CI step is
installed, as each CI system would: examples/gitlab-ci.yml once per job of
its parallel: count, with CI_NODE_INDEX and CI_NODE_TOTAL set, and
examples/github-workflow.yml once per value of its shard matrix, with
${{ matrix.shard }} put in and GITHUB_STEP_SUMMARY naming a file. Checks
that every job passed, left its report and JUnit XML (and on GitHub its
summary), that the jobs together ran exactly the names that the step's
line names, each once, and that the step's own time limit for the run is
below the job's.
Exits with 1 and says why otherwise."""

import os
import re
import shlex
import shutil
import subprocess
import sys

import yaml


def run_lines(tree, label, lines, env):
    """Runs `lines` in one shell, as a CI system runs a job's script, and
    stops at the first that fails; returns its exit status."""
    script = "set -e\n" + "\n".join(lines) + "\n"
    done = subprocess.run(["bash", "-c", script], cwd=tree, env=env, capture_output=True, text=True)
    print(f"{label}: $ " + "\n$ ".join(lines) + f"\n{done.stdout}{done.stderr}", end="")
    return done.returncode


def run_job(tree, label, lines, env, after=()):
    for name in ("test-report.txt", "junit.xml"):
        if os.path.exists(os.path.join(tree, name)):
            os.remove(os.path.join(tree, name))
    status = run_lines(tree, label, lines, env)
    if after:
        run_lines(tree, label + " (after)", after, env)
    if status != 0:
        sys.exit(f"ci_examples: {label}: exit status {status}")
    for name in ("test-report.txt", "junit.xml"):
        if not os.path.exists(os.path.join(tree, name)):
            sys.exit(f"ci_examples: {label}: left no {name}")
    with open(os.path.join(tree, "test-report.txt"), encoding="utf-8") as report:
        listed = re.match(r"test : \[(.*)\]\n", report.read())
    return listed.group(1).split() if listed and listed.group(1) else []


def named(lines):
    """The test names of the step's line among `lines`: its arguments after
    "--" but the driver's three flags."""
    for line in lines:
        words = shlex.split(line)
        if words and words[0] == "ci/exec/step" and "--" in words:
            return sorted(w for w in words[words.index("--") + 1:] if w not in ("-u", "-p", "-O"))
    sys.exit("ci_examples: no step line among " + repr(lines))


def cache_files(tree, cache):
    """The files under the cache's paths, by path within the tree."""
    found = {}
    for path in cache.get("paths", []):
        top = os.path.join(tree, path)
        for folder, _, files in os.walk(top):
            for name in files:
                full = os.path.join(folder, name)
                found[os.path.relpath(full, tree)] = full
        if os.path.isfile(top):
            found[path] = top
    return found


def restore_cache(tree, cache, cached):
    """Puts the tree's cache paths back to what the cache holds."""
    for path in cache.get("paths", []):
        shutil.rmtree(os.path.join(tree, path), ignore_errors=True)
    for relative, content in cached.items():
        os.makedirs(os.path.dirname(os.path.join(tree, relative)), exist_ok=True)
        with open(os.path.join(tree, relative), "wb") as written:
            written.write(content)


def saved_cache(tree, cache):
    """What a job leaves in its cache paths."""
    saved = {}
    for relative, full in cache_files(tree, cache).items():
        with open(full, "rb") as read:
            saved[relative] = read.read()
    return saved


def run_limit(lines):
    """The --run-timeout of the step's line, in seconds."""
    for line in lines:
        words = shlex.split(line)
        for i, word in enumerate(words):
            if word == "--run-timeout":
                return float(words[i + 1])
            if word.startswith("--run-timeout="):
                return float(word.split("=", 1)[1])
    sys.exit("ci_examples: the step's line sets no --run-timeout: " + repr(lines))


def check_limit(label, lines, job_seconds):
    limit = run_limit(lines)
    if not limit < job_seconds:
        sys.exit(f"ci_examples: {label}: the step's --run-timeout {limit} s is not below the job's {job_seconds} s")
    print(f"ci_examples: {label}: the run ends itself after {limit:g} s, before the job's {job_seconds:g} s")


def check(label, ran, wanted):
    if sorted(ran) != wanted:
        sys.exit(f"ci_examples: {label}: the jobs ran {sorted(ran)}, not each of {wanted} once")
    print(f"ci_examples: {label}: the jobs ran {sorted(ran)}, each name of the line once")


def main():
    examples, tree = sys.argv[1], sys.argv[2]
    base = dict(os.environ, CI="true")
    with open(os.path.join(examples, "gitlab-ci.yml"), encoding="utf-8") as stream:
        gitlab = yaml.safe_load(stream)
    with open(os.path.join(examples, "github-workflow.yml"), encoding="utf-8") as stream:
        github = yaml.safe_load(stream)
    for job_name, job in gitlab.items():
        if not isinstance(job, dict) or "script" not in job:
            continue
        assert job["artifacts"]["when"] == "always" and "junit" in job["artifacts"]["reports"], job_name
        total = int(job.get("parallel", 1))
        minutes = re.fullmatch(r"(\d+) minutes", job["timeout"])
        check_limit(f"gitlab {job_name}", job["script"], int(minutes.group(1)) * 60)
        # Two pipelines: the second's jobs find what the first's left in the
        # cache, and every job of one pipeline finds the same.
        cached = {}
        for pipeline in (1, 2):
            ran = []
            left = dict(cached)
            for index in range(1, total + 1):
                restore_cache(tree, job.get("cache", {}), cached)
                env = dict(base, CI_NODE_INDEX=str(index), CI_NODE_TOTAL=str(total))
                ran += run_job(tree, f"gitlab {job_name} {index}/{total}, pipeline {pipeline}", job["script"], env,
                               job.get("after_script", ()))
                left.update(saved_cache(tree, job.get("cache", {})))
            check(f"gitlab {job_name}, {total} jobs of pipeline {pipeline}", ran, named(job["script"]))
            cached = left
    for job_name, job in github["jobs"].items():
        shards = job["strategy"]["matrix"]["shard"]
        lines = [step["run"] for step in job["steps"] if "run" in step]
        check_limit(f"github {job_name}", lines, job["timeout-minutes"] * 60)
        ran = []
        summary = os.path.join(tree, "step-summary.md")
        for shard in shards:
            put = [line.replace("${{ matrix.shard }}", str(shard)) for line in lines]
            if os.path.exists(summary):
                os.remove(summary)
            ran += run_job(tree, f"github {job_name} {shard}", put, dict(base, GITHUB_STEP_SUMMARY=summary))
            with open(summary, encoding="utf-8") as written:
                if not written.read().startswith("### Tests: "):
                    sys.exit(f"ci_examples: github {job_name} {shard}: no summary in GITHUB_STEP_SUMMARY")
        check(f"github {job_name}, {len(shards)} jobs", ran, named(lines))


if __name__ == "__main__":
    main()
