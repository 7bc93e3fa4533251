#!/usr/bin/env python3
"""Runs the CI examples in copies of a tree where the CI step is
installed, job by job, as each CI system would: examples/gitlab-ci.yml
stage by stage, each job of a parallel: count with CI_NODE_INDEX and
CI_NODE_TOTAL set, its cache restored and saved as its policy says, and
the artifacts of the jobs it needs put in place; examples/github-workflow.yml
job by job in the order of their needs, once per value of a shard matrix,
with ${{ matrix.shard }} put in, GITHUB_STEP_SUMMARY naming a file, and the
artifacts uploaded and downloaded as actions/upload-artifact and
actions/download-artifact do, each in a folder of its own.

Checks that every job passed and left its files, that the test jobs
together ran exactly the names of the step's line, each once, that the
step's own time limit for a run is below its job's, and that the gate
passes. Then runs each example once more with one shard split by other
times than its siblings, and checks that the gate fails and says why.
Last, the queue's examples (gitlab-ci-queue.yml, github-workflow-queue.yml)
against a Redis server of its own, whose socket and password their
variables name: the workers together run each name once, and the gate
passes. Exits with 1 and says why otherwise."""

import fnmatch
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib

import yaml

# Times under which the names split otherwise than by position.
WRONG_TIMINGS = ('<testsuite><testcase name="add" time="100"/><testcase name="mul" time="1"/>'
                 '</testsuite>\n')


# The CI systems' variables and secrets that the queue's examples read: a
# local Redis server's socket, with a password, which main() starts.
VARIABLES = {}


def resolved(text):
    """A GitHub expression of a variable or a secret, as VARIABLES has it."""
    match = re.fullmatch(r"\$\{\{ (vars|secrets)\.(\w+) \}\}", text)
    if not match:
        return text
    return VARIABLES.get({"TEST_QUEUE_PASSWORD": "STEP_QUEUE_PASSWORD"}.get(match.group(2), match.group(2)), "")


def fail(message):
    sys.exit("ci_examples: " + message)


def run_lines(workspace, label, lines, env):
    """Runs `lines` in one shell, as a CI system runs a job's script, and
    stops at the first that fails; returns its exit status and what it
    wrote."""
    script = "set -e\n" + "\n".join(lines) + "\n"
    done = subprocess.run(["bash", "-c", script], cwd=workspace, env=env, capture_output=True, text=True)
    print(f"{label}: $ " + "\n$ ".join(lines) + f"\n{done.stdout}{done.stderr}", end="")
    return done.returncode, done.stderr


def step_words(lines):
    """The words of the step's line among `lines`."""
    for line in lines:
        words = shlex.split(line)
        if words and words[0] == "ci/exec/step" and "--" in words:
            return words
    fail("no step line among " + repr(lines))
    return []


def named(lines):
    """The test names of the step's line: its arguments after "--" but the
    driver's three flags."""
    words = step_words(lines)
    return sorted(w for w in words[words.index("--") + 1:] if w not in ("-u", "-p", "-O"))


def is_gate(lines):
    return "--gate" in step_words(lines)


def split_wrongly(lines):
    """The lines with the step's split by WRONG_TIMINGS, in wrong.xml."""
    changed = []
    for line in lines:
        if line.startswith("ci/exec/step "):
            words = shlex.split(line)
            if "--timings" in words:
                given = words[words.index("--timings") + 1]
                line = line.replace("--timings " + given, "--timings wrong.xml", 1)
            else:
                line = line.replace("ci/exec/step ", "ci/exec/step --timings wrong.xml ", 1)
        changed.append(line)
    return changed


def files_under(workspace, patterns):
    """The files that `patterns` (paths, folders or globs) name, by path."""
    found = {}
    for pattern in patterns:
        for top in glob.glob(os.path.join(workspace, pattern)):
            if os.path.isfile(top):
                found[os.path.relpath(top, workspace)] = top
            for folder, _, names in os.walk(top):
                for name in names:
                    full = os.path.join(folder, name)
                    found[os.path.relpath(full, workspace)] = full
    saved = {}
    for relative, full in found.items():
        with open(full, "rb") as read:
            saved[relative] = read.read()
    return saved


def put(workspace, files, under=""):
    for relative, content in files.items():
        path = os.path.join(workspace, under, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as written:
            written.write(content)


def option_value(words, option):
    """The value of `option` among the step's words, or None."""
    for at, word in enumerate(words):
        if word.startswith(option + "="):
            return word.split("=", 1)[1]
        if word == option and at + 1 < len(words):
            return words[at + 1]
    return None


def run_limit(tree, lines):
    """The --run-timeout of the step's line, in seconds: on the line, or
    among the defaults of its settings file in the tree."""
    words = step_words(lines)
    given = option_value(words, "--run-timeout")
    if given is not None:
        return float(given)
    settings = option_value(words, "--settings")
    if settings is not None:
        with open(os.path.join(tree, settings), "rb") as stream:
            defaults = tomllib.load(stream).get("defaults", {})
        if "run-timeout" in defaults:
            return float(defaults["run-timeout"])
    fail("the step's line and its settings set no --run-timeout: " + repr(lines))
    return 0


def check_limit(label, tree, lines, job_seconds):
    limit = run_limit(tree, lines)
    if not limit < job_seconds:
        fail(f"{label}: the step's --run-timeout {limit} s is not below the job's {job_seconds} s")
    print(f"ci_examples: {label}: the run ends itself after {limit:g} s, before the job's {job_seconds:g} s")


def listed(report):
    """The names whose lines a report holds: a shard's list, or the tests
    a worker of a queue took, whose list line is the whole list's."""
    return [line[len(b"test"):line.index(b":")].decode() for line in (report or b"").split(b"\n")[1:]
            if line.startswith(b"test") and b":" in line]


class Pipeline:
    """One run of an example: the jobs' statuses and what they wrote."""

    def __init__(self, tree, scratch, label):
        self.tree, self.scratch, self.label = tree, scratch, label
        self.jobs = 0

    def workspace(self):
        self.jobs += 1
        path = os.path.join(self.scratch, f"{self.label}-{self.jobs}".replace(" ", "-"))
        shutil.copytree(self.tree, path, symlinks=True)
        return path


def gitlab_job(run, name, job, index, pipeline, state, wrong=False):
    """Runs instance `index` of the GitLab job `name`, with the cache and
    the artifacts in `state`, which it updates; returns its exit status,
    its closing lines and the list its step ran."""
    total = int(job.get("parallel", 1))
    label = f"gitlab {name} {index}/{total}, pipeline {pipeline}"
    workspace = run.workspace()
    env = dict(os.environ, CI="true", CI_PIPELINE_ID=str(pipeline), CI_NODE_INDEX=str(index),
               CI_NODE_TOTAL=str(total), **VARIABLES)
    job_cache = job.get("cache", {})
    if job_cache:
        put(workspace, state["cache"])
    for needed in job.get("needs", []):
        for files in state["artifacts"].get(needed, {}).values():
            put(workspace, files)
    lines = job["script"]
    if wrong:
        lines = split_wrongly(lines)
        put(workspace, {"wrong.xml": WRONG_TIMINGS.encode()})
    status, said = run_lines(workspace, label, lines, env)
    if job.get("after_script"):
        run_lines(workspace, label + " (after)", job["after_script"], env)
    if job_cache and job_cache.get("policy", "pull-push") != "pull" and (
            status == 0 or job_cache.get("when") == "always"):
        state["cache"] = files_under(workspace, job_cache["paths"])
    kept = job.get("artifacts", {})
    if status == 0 or kept.get("when") == "always":
        state["artifacts"].setdefault(name, {})[index] = files_under(workspace, kept.get("paths", []))
        for report in kept.get("reports", {}).values():
            if not glob.glob(os.path.join(workspace, report)):
                fail(f"{label}: left no {report}")
    if is_gate(lines):
        return status, said, None
    if status != 0:
        fail(f"{label}: exit status {status}")
    report = files_under(workspace, ["test-report.txt"]).get("test-report.txt")
    if report is None:
        fail(f"{label}: left no test-report.txt")
    return status, said, listed(report)


def gitlab_pipeline(run, config, pipeline, state, wrong_shard=None):
    """Runs every job of the GitLab example, stage by stage; returns the
    gate's exit status and closing lines, and the list each test job ran,
    by its index."""
    jobs = {name: job for name, job in config.items() if isinstance(job, dict) and "script" in job}
    lists = {}
    gate = None
    for stage in config["stages"]:
        for name, job in jobs.items():
            if job.get("stage") != stage:
                continue
            for index in range(1, int(job.get("parallel", 1)) + 1):
                wrong = wrong_shard == index and not is_gate(job["script"])
                status, said, ran = gitlab_job(run, name, job, index, pipeline, state, wrong)
                if ran is None:
                    gate = (status, said)
                else:
                    lists[index] = ran
    if gate is None:
        fail("the GitLab example has no gate job")
    return gate, lists


def github_run(tree, scratch, config, run_id, wrong_shard=None):
    """Runs every job of the GitHub example in the order of their needs;
    returns the gate's exit status and closing lines, and the names the
    test jobs ran."""
    run = Pipeline(tree, scratch, f"github-{run_id}")
    artifacts = {}
    ran = []
    gate = None
    done = set()
    order = []
    while len(order) < len(config["jobs"]):
        for name, job in config["jobs"].items():
            needs = job.get("needs", [])
            needs = [needs] if isinstance(needs, str) else needs
            if name not in done and all(n in done for n in needs):
                order.append(name)
                done.add(name)
    for name in order:
        job = config["jobs"][name]
        matrix = job.get("strategy", {}).get("matrix", {})
        key = next(iter(matrix), None)
        shards = matrix[key] if key else [None]
        value = "${{ matrix." + str(key) + " }}"
        workflow_env = {name: resolved(text) for name, text in config.get("env", {}).items()}
        for shard in shards:
            label = f"github {name}" + (f" {shard}" if shard is not None else "") + f", run {run_id}"
            workspace = run.workspace()
            summary = os.path.join(workspace, "step-summary.md")
            env = dict(os.environ, CI="true", GITHUB_RUN_ID=str(run_id), GITHUB_RUN_ATTEMPT="1",
                       GITHUB_STEP_SUMMARY=summary, **workflow_env)
            status = 0
            said = ""
            lines = []
            for step in job["steps"]:
                uses = step.get("uses", "")
                if uses.startswith("actions/download-artifact"):
                    # Each artifact whose name the pattern matches (every one
                    # without a pattern), in a folder of its own.
                    pattern = step["with"].get("pattern", "*")
                    for artifact, files in artifacts.items():
                        if fnmatch.fnmatchcase(artifact, pattern):
                            put(workspace, files, os.path.join(step["with"]["path"], artifact))
                elif uses.startswith("actions/upload-artifact"):
                    artifact = step["with"]["name"].replace(value, str(shard))
                    if status == 0 or step.get("if") == "always()":
                        artifacts[artifact] = files_under(workspace, step["with"]["path"].split())
                elif "run" in step and status == 0:
                    lines = [step["run"].replace(value, str(shard))]
                    if wrong_shard == shard and not is_gate(lines):
                        lines = split_wrongly(lines)
                        put(workspace, {"wrong.xml": WRONG_TIMINGS.encode()})
                    status, said = run_lines(workspace, label, lines, env)
            if is_gate(lines):
                gate = (status, said)
                continue
            if status != 0:
                fail(f"{label}: exit status {status}")
            for left in ("test-report.txt", "junit.xml", "step-summary.md"):
                if not os.path.exists(os.path.join(workspace, left)):
                    fail(f"{label}: left no {left}")
            with open(summary, encoding="utf-8") as written:
                if not written.read().startswith("### Tests: "):
                    fail(f"{label}: no summary in GITHUB_STEP_SUMMARY")
            ran += listed(files_under(workspace, ["test-report.txt"])["test-report.txt"])
    if gate is None:
        fail("the GitHub example has no gate job")
    return gate, ran


def check_run(label, gate, ran, wanted):
    if sorted(ran) != wanted:
        fail(f"{label}: the jobs ran {sorted(ran)}, not each of {wanted} once")
    print(f"ci_examples: {label}: the jobs ran {sorted(ran)}, each name of the line once")
    status, said = gate
    if status != 0:
        fail(f"{label}: the gate failed with exit status {status}")
    print(f"ci_examples: {label}: the gate passed")


def check_gate_fails(label, gate):
    status, said = gate
    if status != 1 or " ran in " not in said:
        fail(f"{label}: with a shard split otherwise the gate exited with {status}, not 1 naming a test:\n{said}")
    print(f"ci_examples: {label}: with a shard split otherwise the gate fails and says which tests")


def redis_server(scratch):
    """A Redis server of this run's own, with a password, on a socket in
    `scratch`: the queue's examples reach it through their variables."""
    socket = os.path.join(scratch, "redis.sock")
    server = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", socket, "--save", "",
                               "--appendonly", "no", "--dir", scratch, "--requirepass", "examples"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(socket):
            break
        time.sleep(0.01)
    VARIABLES.update(TEST_QUEUE_URL="unix://" + socket, STEP_QUEUE_PASSWORD="examples")
    return server


def queue_examples(examples, tree, scratch):
    """The queue's examples: every worker and the gate, on a real server.
    The jobs run one after another, so the first worker takes every test
    and the others find none left; together they run each name once."""
    server = redis_server(scratch)
    try:
        with open(os.path.join(examples, "gitlab-ci-queue.yml"), encoding="utf-8") as stream:
            gitlab = yaml.safe_load(stream)
        tests = next(job for job in gitlab.values() if isinstance(job, dict) and "script" in job
                     and not is_gate(job["script"]))
        check_limit("gitlab queue tests", tree, tests["script"], int(tests["timeout"].split()[0]) * 60)
        state = {"cache": {}, "artifacts": {}}
        gate, lists = gitlab_pipeline(Pipeline(tree, scratch, "gitlab-queue"), gitlab, 21, state)
        check_run("gitlab queue pipeline 21", gate, [n for ran in lists.values() for n in ran],
                  named(tests["script"]))
        with open(os.path.join(examples, "github-workflow-queue.yml"), encoding="utf-8") as stream:
            github = yaml.safe_load(stream)
        lines = [step["run"] for step in github["jobs"]["tests"]["steps"] if "run" in step]
        gate, ran = github_run(tree, scratch, github, 31)
        check_run("github queue run 31", gate, ran, named(lines))
    finally:
        server.kill()
        server.wait()


def main():
    examples, tree = sys.argv[1], sys.argv[2]
    with open(os.path.join(examples, "gitlab-ci.yml"), encoding="utf-8") as stream:
        gitlab = yaml.safe_load(stream)
    with open(os.path.join(examples, "github-workflow.yml"), encoding="utf-8") as stream:
        github = yaml.safe_load(stream)
    with tempfile.TemporaryDirectory(prefix="ci-examples-") as scratch:
        for name, job in gitlab.items():
            if isinstance(job, dict) and "script" in job and not is_gate(job["script"]):
                minutes = re.fullmatch(r"(\d+) minutes", job["timeout"])
                check_limit(f"gitlab {name}", tree, job["script"], int(minutes.group(1)) * 60)
                wanted = named(job["script"])
        # Three pipelines: each one's jobs find what the gates before left
        # in the cache; a test job of the last is then retried, after its
        # gate has left that pipeline's times, and must split as before. A
        # fourth, from an empty cache, has one shard split otherwise.
        state = {"cache": {}, "artifacts": {}}
        run = Pipeline(tree, scratch, "gitlab")
        tests = next(name for name, job in gitlab.items()
                     if isinstance(job, dict) and "script" in job and not is_gate(job["script"]))
        for pipeline in (1, 2, 3):
            state["artifacts"] = {}
            gate, lists = gitlab_pipeline(run, gitlab, pipeline, state)
            check_run(f"gitlab pipeline {pipeline}", gate, [n for ran in lists.values() for n in ran], wanted)
        for index, first in lists.items():
            _, _, again = gitlab_job(run, tests, gitlab[tests], index, 3, state)
            if again != first:
                fail(f"gitlab pipeline 3: retried, job {index} ran {again}, not {first} as at first")
            print(f"ci_examples: gitlab pipeline 3: retried after the gate, job {index} ran {again} again")
        state = {"cache": {}, "artifacts": {}}
        gate, _ = gitlab_pipeline(run, gitlab, 4, state, wrong_shard=2)
        check_gate_fails("gitlab pipeline 4", gate)

        for name, job in github["jobs"].items():
            lines = [step["run"] for step in job["steps"] if "run" in step]
            if not is_gate(lines):
                check_limit(f"github {name}", tree, lines, job["timeout-minutes"] * 60)
                wanted = named(lines)
        gate, ran = github_run(tree, scratch, github, 1)
        check_run("github run 1", gate, ran, wanted)
        gate, _ = github_run(tree, scratch, github, 2, wrong_shard=2)
        check_gate_fails("github run 2", gate)
        queue_examples(examples, tree, scratch)


if __name__ == "__main__":
    main()
