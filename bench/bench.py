#!/usr/bin/env python3
"""Measures the driver against a yardstick that does the same work as plainly
and fast as it can be done, and against what a user would write instead.

Every figure is a ratio taken within one round of side-by-side runs; rounds
are repeated and the median, minimum and maximum are printed, because the
machines this runs on are shared and noisy. It measures and prints; it never
fails because a machine is slow."""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
# The program that measures a command's peak memory (bench/peak.cpp), and
# the file it writes the figure to.
PEAK = None
PEAK_FILE = None


def run(command, cwd, env, stdin=None, cpu=False, statuses=(0,)):
    """Runs `command` to its end; returns its wall time and peak resident
    memory, and with `cpu` the CPU time it and its children took. A process
    that Python starts shares Python's memory until its exec, which its peak
    would count, so the peak is taken by a small program that forks for
    real; the time includes that program's start, on every side of a ratio
    alike. `statuses` are the exit statuses that are no failure."""
    start = time.perf_counter()
    child = subprocess.Popen([PEAK, PEAK_FILE] + command, cwd=cwd, env=env, stdin=stdin or subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode not in statuses:
        sys.exit(f"bench: {command[0]} ended with {child.returncode}")
    with open(PEAK_FILE) as figure:
        peak, seconds = figure.read().split()
    return (wall, int(peak) * 1024, float(seconds)) if cpu else (wall, int(peak) * 1024)


def spread(values, scale=1.0, digits=2):
    values = [v * scale for v in values]
    return (f"{statistics.median(values):.{digits}f}", f"{min(values):.{digits}f}", f"{max(values):.{digits}f}")


def row(label, values, target="", scale=1.0, digits=2):
    median, low, high = spread(values, scale, digits)
    print(f"| {label} | {median} | {low} | {high} | {target} |")


def header(title):
    print(f"\n{title}\n")
    print("| figure | median | min | max | target |")
    print("| --- | --- | --- | --- | --- |")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "step", "baseline", "eager", "ok", "flood", "sleepy", "lengthy", "peak", "ctest"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--tests", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="1024,1025", help="large outputs, in MiB")
    parser.add_argument("--parallel", default=shutil.which("parallel") or "",
                        help="GNU parallel, to compare many large outputs at once with")
    parser.add_argument("--only", default="", help="the sections to run, by name, separated by commas")
    options = parser.parse_args()
    for name in ("driver", "step", "baseline", "eager", "ok", "flood", "sleepy", "lengthy", "peak", "ctest"):
        setattr(options, name, os.path.abspath(getattr(options, name)))

    global PEAK, PEAK_FILE
    work = tempfile.mkdtemp(prefix="driver-bench-")
    PEAK, PEAK_FILE = options.peak, os.path.join(work, "peak")
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "ci", "grpc"))
        open(os.path.join(tree, "ci", "grpc", "call.py"), "w").close()
        tiny = os.path.join(work, "tiny")
        flood = os.path.join(work, "flood")
        sleepy = os.path.join(work, "sleepy")
        lengthy = os.path.join(work, "lengthy")
        for folder, program in ((tiny, options.ok), (flood, options.flood), (sleepy, options.sleepy),
                                (lengthy, options.lengthy)):
            os.makedirs(folder)
            shutil.copy(program, os.path.join(folder, "python3"))
        names = [f"t{i:04d}" for i in range(options.tests)]
        names_file = os.path.join(work, "names")
        with open(names_file, "w") as listing:
            listing.write("\n".join(names) + "\n")

        print(f"Machine: {os.cpu_count()} cores; {options.tests} tests a run; "
              f"{options.rounds} rounds; every ratio is taken within one round.")
        sections = {
            "per_test": lambda: per_test(options, tree, tiny, names, names_file),
            "large_output": lambda: large_output(options, tree, flood),
            "step_against_driver": lambda: step_against_driver(options, tree, flood, work),
            "step_memory": lambda: step_memory(options, tree, tiny, flood, work),
            "many_at_once": lambda: many_at_once(options, tree, tiny, sleepy, flood, work),
            "large_outputs_at_once": lambda: large_outputs_at_once(options, tree, flood),
            "failing_outputs": lambda: failing_outputs(options, tree, flood),
            "balanced_shards": lambda: balanced_shards(options, tree, tiny, work),
            "gate": lambda: gate(options, tree, tiny, work),
            "queue": lambda: queue(options, tree, lengthy, work),
        }
        chosen = [name for name in options.only.split(",") if name] or list(sections)
        for name in chosen:
            if name not in sections:
                sys.exit(f"bench: no section {name}; the sections are {', '.join(sections)}")
            sections[name]()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def per_test(options, tree, tiny, names, names_file):
    env = {"PATH": tiny}
    pin = [shutil.which("taskset") or sys.exit("bench: taskset is missing (util-linux)"), "-c", "0"]
    loop = ('for t in "$@"; do out=$(python3 ./ci/grpc/call.py "000#$t" 2>/dev/null); '
            'printf \'test%s:%s\\n\' "$t" "$out"; done')
    bash = shutil.which("bash")
    xargs = shutil.which("xargs")
    commands = {
        "driver": pin + [options.driver] + names,
        "step": pin + [options.step, "--"] + names,
        "step_timeout": pin + [options.step, "--timeout", "60", "--"] + names,
        "driver_one": pin + [options.driver] + names[:1],
        "step_one": pin + [options.step, "--"] + names[:1],
        "baseline": pin + [options.baseline] + names,
        "eager": pin + [options.eager] + names,
        "xargs": pin + [xargs, "-n1", "python3", "./ci/grpc/call.py"],
        "bash": pin + [bash, "-c", loop, "bash"] + names,
    }

    def once(key):
        if key == "xargs":
            with open(names_file) as stdin:
                return run(commands[key], tree, env, stdin)[0]
        return run(commands[key], tree, env)[0]

    for key in commands:  # warm-up
        once(key)
    times = {key: [] for key in commands}
    for _ in range(options.rounds):
        for key in commands:
            times[key].append(once(key))
    per = {key: [t / options.tests for t in values] for key, values in times.items()}

    header(f"Per test, with a trivial compiled child, pinned to one CPU (ms a test)")
    row("driver", per["driver"], scale=1e3, digits=3)
    row("baseline: vfork, two pipes, poll, writev", per["baseline"], scale=1e3, digits=3)
    row("baseline with every pipe raised up front", per["eager"], scale=1e3, digits=3)
    row("driver / baseline", [d / b for d, b in zip(times["driver"], times["baseline"])], "≤ 1.03")
    row("CI step / driver", [s / d for s, d in zip(times["step"], times["driver"])], "≤ 1.02")
    # What the step's start costs once a run (its watcher, and the move into
    # a cgroup of its own, which waits for the kernel) is no test's cost.
    row("CI step / driver, past one test's run of each",
        [(s - s1) / (d - d1) for s, s1, d, d1 in zip(times["step"], times["step_one"], times["driver"],
                                                      times["driver_one"])], "≤ 1.02")
    row("CI step with --timeout / driver", [s / d for s, d in zip(times["step_timeout"], times["driver"])])
    row("CI step with --timeout / CI step", [t / s for t, s in zip(times["step_timeout"], times["step"])],
        "≤ 1.03")
    row("CI step's start, one test's run less the driver's (ms)",
        [s1 - d1 for s1, d1 in zip(times["step_one"], times["driver_one"])], scale=1e3, digits=1)
    row("pipe raised up front / baseline", [e / b for e, b in zip(times["eager"], times["baseline"])])
    row("xargs -n1 / driver", [x / d for x, d in zip(times["xargs"], times["driver"])], "≥ 1.5")
    row("bash loop / driver", [x / d for x, d in zip(times["bash"], times["driver"])], "≥ 5")

    python = shutil.which("python3", path="/usr/bin:/usr/local/bin:/bin")
    if python is None:
        print("\n(no system python3: its share is not measured)")
        return
    starts = []
    run([python, "-c", "pass"], tree, {})
    for _ in range(options.rounds):
        starts.append(run([python, "-c", "pass"], tree, {})[0])
    share = [d / p * 100 for d, p in zip(per["driver"], starts)]
    beyond = [(d - b) / p * 100 for d, b, p in zip(per["driver"], per["baseline"], starts)]
    header("Against a real test's interpreter start")
    row("python3 -c pass (ms)", starts, scale=1e3, digits=3)
    row("driver's whole per-test time, % of python3 -c pass", share, "small", digits=1)
    row("driver's cost beyond the baseline, % of python3 -c pass", beyond, "≈ 0", digits=2)


def large_output(options, tree, flood):
    env = {"PATH": flood}
    for size in (int(s) for s in options.sizes.split(",")):
        run([options.driver, str(size)], tree, env)  # warm-up
        driver, baseline, memory = [], [], []
        for _ in range(max(5, options.rounds - 2)):
            wall, peak = run([options.driver, str(size)], tree, env)
            driver.append(wall)
            memory.append(peak)
            baseline.append(run([options.baseline, str(size)], tree, env)[0])
        bytes_out = size * MIB
        header(f"One test writing {size} MiB, unpinned, output to /dev/null")
        row("driver (s)", driver, digits=3)
        row("baseline (s)", baseline, digits=3)
        row("driver / baseline", [d / b for d, b in zip(driver, baseline)], "≤ 1.10")
        row("driver peak RSS / output size", [m / bytes_out for m in memory], "", digits=4)
        row("driver peak RSS - output size (MiB)", [(m - bytes_out) / MIB for m in memory],
            f"≤ {0.02 * size + 8:.1f} (0.02 × size + 8)", digits=1)


def step_against_driver(options, tree, flood, work):
    """The CI step against the driver on large outputs: the flood's lines
    are 8 bytes, so 16 MiB is 2,097,152 lines."""
    env = {"PATH": flood}
    junit = os.path.join(work, "junit.xml")

    def step(size, xml):
        return [options.step, "--pass-word", "xxxxxxx"] + (["--junit", junit] if xml else []) + ["--", str(size)]

    for size, title in ((16, "One test printing 2,097,152 lines (16 MiB), unpinned"),
                        (1024, "One test writing 1024 MiB, unpinned: memory")):
        run([options.driver, str(size)], tree, env)  # warm-up
        run(step(size, True), tree, env)
        driver, plain, stepped, driver_peak, step_peak = [], [], [], [], []
        # A run of 16 MiB takes some 30 ms, where a scheduler's hiccup is
        # a large share: it has three times the rounds.
        for _ in range(3 * options.rounds if size == 16 else max(5, options.rounds - 2)):
            wall, peak = run([options.driver, str(size)], tree, env)
            driver.append(wall)
            driver_peak.append(peak)
            plain.append(run(step(size, False), tree, env)[0])
            wall, peak = run(step(size, True), tree, env)
            stepped.append(wall)
            step_peak.append(peak)
        header(f"The CI step against the driver: {title}")
        row("driver (s)", driver, digits=3)
        row("CI step (s)", plain, digits=3)
        row("CI step with --junit (s)", stepped, digits=3)
        row("CI step / driver", [s / d for s, d in zip(plain, driver)], "≤ 1.2" if size == 16 else "")
        row("CI step with --junit / driver", [s / d for s, d in zip(stepped, driver)],
            "≤ 1.2" if size == 16 else "")
        if size == 1024:
            row("CI step peak RSS / (driver peak RSS + 1 MiB JUnit cap)",
                [s / (d + MIB) for s, d in zip(step_peak, driver_peak)], "≤ 1.05", digits=4)


def step_memory(options, tree, tiny, flood, work):
    """The CI step's peak memory against the driver's where it must not grow
    with the count of tests: 300 tests of 1 MiB each, and 100,000 tiny tests
    with both of its files."""
    files = ["--report", os.path.join(work, "report.txt"), "--junit", os.path.join(work, "junit.xml")]
    rounds = max(3, min(options.rounds, 5))

    def peaks(commands, env):
        found = {key: [] for key in commands}
        for _ in range(rounds):
            for key, command in commands.items():
                found[key].append(run(command, tree, env)[1])
        return found

    big = ["1"] * 300
    found = peaks({"driver": [options.driver] + big,
                   "step": [options.step, "--pass-word", "xxxxxxx", "--"] + big,
                   "junit": [options.step, "--pass-word", "xxxxxxx"] + files + ["--"] + big},
                  {"PATH": flood})
    header("The CI step's peak memory: 300 tests printing 1 MiB each")
    row("driver peak RSS (MiB)", found["driver"], scale=1 / MIB, digits=1)
    row("CI step peak RSS - driver's (MiB)", [s - d for s, d in zip(found["step"], found["driver"])],
        "≤ 8", scale=1 / MIB, digits=1)
    row("CI step with --report and --junit, peak RSS - driver's (MiB)",
        [s - d for s, d in zip(found["junit"], found["driver"])], "≤ 16", scale=1 / MIB, digits=1)

    many = [f"t{i:06d}" for i in range(100_000)]
    found = peaks({"driver": [options.driver] + many,
                   "junit": [options.step] + files + ["--"] + many}, {"PATH": tiny})
    header("The CI step's peak memory: 100,000 tiny tests")
    row("driver peak RSS (MiB)", found["driver"], scale=1 / MIB, digits=1)
    row("CI step with --report and --junit, peak RSS (MiB)", found["junit"], scale=1 / MIB, digits=1)
    row("CI step with --report and --junit / driver, peak RSS",
        [s / d for s, d in zip(found["junit"], found["driver"])], "≤ 1.5")


def ctest_file(folder, program, tree, names):
    """A CTest test file that runs `program` as the driver runs the test
    script, once per name, in `tree`."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as listing:
        for name in names:
            listing.write(f'add_test({name} "{program}" "./ci/grpc/call.py" "000#{name}")\n'
                          f'set_tests_properties({name} PROPERTIES WORKING_DIRECTORY "{tree}")\n')


def many_at_once(options, tree, tiny, sleepy, flood, work):
    """The CI step with --jobs 8 against the limit (xargs -P 8 running the
    same commands, with no report) and a peer (CTest -j 8 with JUnit), on
    tests that wait and on tiny tests; and its peak memory when 16 tests of
    64 MiB wait their turn."""
    xargs = shutil.which("xargs")
    junit = os.path.join(work, "jobs-junit.xml")
    for label, folder, count, targets in (("400 tests that wait 50 ms each", sleepy, 400, ("≤ 1.15", "≤ 1.0")),
                                          ("2,000 tiny tests", tiny, 2000, ("", "≤ 0.25"))):
        names = [f"t{i:04d}" for i in range(count)]
        names_file = os.path.join(work, f"names-{count}")
        with open(names_file, "w") as listing:
            listing.write("\n".join(f"000#{n}" for n in names) + "\n")
        ctest_dir = os.path.join(work, f"ctest-{count}")
        ctest_file(ctest_dir, os.path.join(folder, "python3"), tree, names)
        env = {"PATH": folder}
        commands = {
            "step": [options.step, "--jobs", "8", "--junit", junit, "--"] + names,
            "xargs": [xargs, "-P", "8", "-n1", "python3", "./ci/grpc/call.py"],
            "ctest": [options.ctest, "--test-dir", ctest_dir, "-j", "8", "--output-junit",
                      os.path.join(work, "ctest-junit.xml"), "-Q"],
        }

        def once(key):
            if key == "xargs":
                with open(names_file) as stdin:
                    return run(commands[key], tree, env, stdin)[0]
            return run(commands[key], tree, env)[0]

        for key in commands:
            once(key)
        times = {key: [] for key in commands}
        for _ in range(max(3, options.rounds - 2)):
            for key in commands:
                times[key].append(once(key))
        header(f"Many tests at once: {label}, 8 at a time (s)")
        row("CI step --jobs 8, with --junit", times["step"], digits=3)
        row("xargs -P 8, no report", times["xargs"], digits=3)
        row("ctest -j 8 --output-junit", times["ctest"], digits=3)
        row("CI step / xargs -P 8", [s / x for s, x in zip(times["step"], times["xargs"])], targets[0])
        row("CI step / ctest -j 8", [s / c for s, c in zip(times["step"], times["ctest"])], targets[1])

    env = {"PATH": flood}
    waiting = ["64"] * 16
    one, stepped = [], []
    for _ in range(max(3, options.rounds - 4)):
        one.append(run([options.driver, "64"], tree, env)[1])
        stepped.append(run([options.step, "--jobs", "8", "--pass-word", "xxxxxxx", "--"] + waiting, tree, env)[1])
    header("Many tests at once: peak memory, 16 tests of 64 MiB, 8 at a time")
    row("driver, one such test (MiB)", one, scale=1 / MIB, digits=1)
    row("CI step --jobs 8, all 16 (MiB)", stepped, scale=1 / MIB, digits=1)
    row("CI step - driver's for one (MiB)", [s - o for s, o in zip(stepped, one)], "≤ 96", scale=1 / MIB, digits=1)


def large_outputs_at_once(options, tree, flood):
    """16 tests of 64 MiB, 8 at a time, against GNU parallel -k, which keeps
    the output in order as well: through a pipe, which cat empties, and to
    /dev/null."""
    if not options.parallel:
        print("\n(GNU parallel is not installed: many large outputs at once are not measured)")
        return
    env = {"PATH": flood + ":/usr/bin:/bin"}
    sizes = " ".join(["64"] * 16)
    args_file = os.path.join(tree, "..", "parallel-args")
    with open(args_file, "w") as listing:
        listing.write("\n".join(["000#64"] * 16) + "\n")
    step = f"{options.step} --jobs 8 --pass-word xxxxxxx -- {sizes}"
    parallel = f"{options.parallel} -k -j 8 python3 ./ci/grpc/call.py :::: {args_file}"
    sh = shutil.which("sh")
    commands = {
        "step_pipe": [sh, "-c", f"exec {step} 2>/dev/null | cat > /dev/null"],
        "parallel_pipe": [sh, "-c", f"exec {parallel} | cat > /dev/null"],
        "step_null": [sh, "-c", f"exec {step} > /dev/null 2>&1"],
        "parallel_null": [sh, "-c", f"exec {parallel} > /dev/null"],
    }
    for command in commands.values():
        run(command, tree, env)
    times = {key: [] for key in commands}
    for _ in range(max(5, options.rounds - 2)):
        for key, command in commands.items():
            times[key].append(run(command, tree, env)[0])
    header("Many large outputs at once: 16 tests of 64 MiB, 8 at a time, against GNU parallel -k (s)")
    row("CI step --jobs 8, through a pipe", times["step_pipe"], digits=3)
    row("parallel -k -j 8, through a pipe", times["parallel_pipe"], digits=3)
    row("CI step --jobs 8, to /dev/null", times["step_null"], digits=3)
    row("parallel -k -j 8, to /dev/null", times["parallel_null"], digits=3)
    row("CI step / parallel -k, through a pipe",
        [s / p for s, p in zip(times["step_pipe"], times["parallel_pipe"])], "≤ 1.2")
    row("CI step / parallel -k, to /dev/null",
        [s / p for s, p in zip(times["step_null"], times["parallel_null"])], "≤ 1.2")


def failing_outputs(options, tree, flood):
    """Four tests of 64 MiB that are one long word each: failing, the step
    finds the reason in the bytes a reason can quote, so it costs no more
    than four that pass; the CPU time of each run, its children's included."""
    env = {"PATH": flood}
    commands = {
        "driver": [options.driver] + ["64w"] * 4,
        "failing": [options.step, "--"] + ["64w"] * 4,
        "passing": [options.step, "--"] + ["64ow"] * 4,
    }
    for command in commands.values():
        run(command, tree, env, statuses=(0, 1))
    cpu = {key: [] for key in commands}
    for _ in range(max(5, options.rounds - 2)):
        for key, command in commands.items():
            cpu[key].append(run(command, tree, env, cpu=True, statuses=(0, 1))[2])
    header("Failing tests of 64 MiB of one word, four of them: CPU time, children included")
    row("driver (s)", cpu["driver"], digits=3)
    row("CI step, four that fail (s)", cpu["failing"], digits=3)
    row("CI step, four that pass (s)", cpu["passing"], digits=3)
    row("CI step failing / driver", [f / d for f, d in zip(cpu["failing"], cpu["driver"])], "≤ 1.5")
    row("CI step failing / CI step passing", [f / p for f, p in zip(cpu["failing"], cpu["passing"])])


def balanced_shards(options, tree, tiny, work):
    """Shards balanced by an earlier run's times against the lower bound of
    any split, max(total / N, the longest test), and round-robin's split:
    200 tests of 1 s, and 10 of 20 s that fall in one round-robin shard."""
    shards = 8
    times = {}
    names = []
    for i in range(200):
        name = f"t{i:03d}"
        names.append(name)
        times[name] = 20.0 if i % shards == 0 and i < 10 * shards else 1.0
    timings = os.path.join(work, "timings.xml")
    with open(timings, "w") as xml:
        xml.write('<?xml version="1.0"?>\n<testsuite name="earlier">\n')
        for name, seconds in times.items():
            xml.write(f'<testcase classname="ci" name="{name}" time="{seconds}"/>\n')
        xml.write("</testsuite>\n")
    bound = max(sum(times.values()) / shards, max(times.values()))

    def longest(extra):
        loads = []
        for k in range(1, shards + 1):
            done = subprocess.run([options.step, "--shard", f"{k}/{shards}"] + extra + ["--"] + names, cwd=tree,
                                  env={"PATH": tiny}, capture_output=True, text=True)
            listed = done.stdout.split("\n", 1)[0][len("test : ["):-1].split()
            loads.append(sum(times[n] for n in listed))
        return max(loads)

    header(f"Shards: {len(names)} tests, {shards} shards, the longest shard against the lower bound {bound:.2f} s")
    row("balanced by --timings / lower bound", [longest(["--timings", timings]) / bound], "≤ 1.05")
    row("round-robin / lower bound", [longest([]) / bound])


def gate(options, tree, tiny, work):
    """The gate over 100,000 names in 8 shards, each with its JUnit file:
    its time, and its peak memory against the CI step's own for one such
    shard, taken in the same round."""
    shards = 8
    names_file = os.path.join(work, "gate-names")
    with open(names_file, "w") as listing:
        listing.write("\n".join(f"t{i:06d}" for i in range(100_000)) + "\n")
    folder = os.path.join(work, "shards")
    os.makedirs(folder, exist_ok=True)

    def shard(k):
        return run([options.step, "--shard", f"{k}/{shards}", "--run-id", "bench", "--names-from", names_file,
                    "--junit", os.path.join(folder, f"{k}.xml"), "--"], tree, {"PATH": tiny})

    for k in range(2, shards + 1):
        shard(k)
    rounds = max(3, min(options.rounds, 5))
    times, peaks, ratios = [], [], []
    for _ in range(rounds):
        step_peak = shard(1)[1]
        wall, peak = run([options.step, "--gate", folder, "--run-id", "bench", "--names-from", names_file,
                          "--junit", os.path.join(work, "merged.xml"), "--"], tree, {"PATH": tiny})
        times.append(wall)
        peaks.append(peak)
        ratios.append(peak / step_peak)
    header(f"The gate: 100,000 names in {shards} shards, each shard's JUnit file read and merged into one")
    row("gate time (s)", times)
    row("gate peak RSS (MiB)", peaks, scale=1 / MIB, digits=1)
    row("gate / the CI step for one shard, peak RSS", ratios, "≤ 1.5")


def queue(options, tree, lengthy, work):
    """A run's workers through a queue on a real Redis server, against
    shards split by an earlier run's times that were wrong: 1,200 tests of
    10 to 200 ms, three jobs of --jobs 4 either way, against the bound of
    any split, max(total / 12, the longest test). Then the queue's cost:
    one worker of --jobs 4 against the step without the queue, on the same
    300 tests."""
    server = shutil.which("redis-server")
    if not server:
        print("\nThe queue: left out, as redis-server is not installed")
        return
    generator = random.Random(7)
    lengths = [generator.randint(10, 200) for _ in range(1200)]
    names = [f"q{i:04d}_{ms}" for i, ms in enumerate(lengths)]
    names_file = os.path.join(work, "queue-names")
    with open(names_file, "w") as listing:
        listing.write("\n".join(names) + "\n")
    # The earlier run's times, each test given another's.
    shuffled = lengths[:]
    generator.shuffle(shuffled)
    timings = os.path.join(work, "queue-timings.xml")
    with open(timings, "w") as xml:
        xml.write('<?xml version="1.0"?>\n<testsuite name="earlier">\n')
        for name, ms in zip(names, shuffled):
            xml.write(f'<testcase classname="ci" name="{name}" time="{ms / 1000}"/>\n')
        xml.write("</testsuite>\n")
    bound = max(sum(lengths) / 1000 / 12, max(lengths) / 1000)
    socket = os.path.join(work, "redis.sock")
    redis = subprocess.Popen([server, "--port", "0", "--unixsocket", socket, "--save", "", "--appendonly", "no",
                              "--dir", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            if os.path.exists(socket):
                break
            time.sleep(0.01)
        url = "unix://" + socket
        env = {"PATH": lengthy}

        def together(commands):
            start = time.perf_counter()
            children = [subprocess.Popen(c, cwd=tree, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for c in commands]
            for child in children:
                if child.wait() != 0:
                    sys.exit(f"bench: {child.args[0]} ended with {child.returncode}")
            return time.perf_counter() - start

        few = os.path.join(work, "queue-few")
        with open(few, "w") as listing:
            listing.write("\n".join(names[:300]) + "\n")
        rounds = max(1, min(options.rounds, 3))  # each round takes about 40 s
        queued, sharded, overhead, costs = [], [], [], []
        for r in range(rounds):
            worker = [options.step, "--queue", url, "--run-id", f"bench-{r}", "--jobs", "4", "--names-from",
                      names_file, "--"]
            queued.append(together([worker] * 3) / bound)
            sharded.append(together([[options.step, "--shard", f"{k}/3", "--timings", timings, "--jobs", "4",
                                      "--names-from", names_file, "--"] for k in (1, 2, 3)]) / bound)
            one = run([options.step, "--queue", url, "--run-id", f"bench-one-{r}", "--jobs", "4", "--names-from",
                       few, "--"], tree, env, cpu=True)
            plain = run([options.step, "--jobs", "4", "--names-from", few, "--"], tree, env, cpu=True)
            overhead.append(one[0] / plain[0])
            costs.append((one[2] - plain[2]) / 300 * 1000)
    finally:
        redis.kill()
        redis.wait()
    header(f"The queue: 1,200 tests of 10 to 200 ms, three jobs of --jobs 4, against the bound {bound:.2f} s")
    row("three workers through the queue / bound", queued, "≤ 1.10")
    row("three shards by wrong --timings / bound", sharded)
    row("one worker through the queue / --jobs 4 without it, 300 tests", overhead, "≤ 1.05")
    row("the queue's CPU time per test, worker with it less without (ms)", costs, "≤ 1")


if __name__ == "__main__":
    main()
