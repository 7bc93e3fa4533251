#!/usr/bin/env python3
"""The example tree's test script: compiles a small program for a stack
machine, runs it and checks the result.

Its one argument is a flag word and a test name, as in 001#fib. The digits
are -u (the compiler was just updated), -p (print the compiled code) and -O
(fold constants before emitting code)."""

import ast
import operator
import sys

TESTS = {
    "add": ("2 + 3 + 37", 42),
    "mul": ("6 * 7 * (1 + 0)", 42),
    "poly": ("x * x * 3 - x * 4 + 7", 3 * 9 - 12 + 7),
    "fib": ("fib(20)", 6765),
    "div": ("84 // (3 - 1)", 42),
    "zero": ("7 // (3 - 3)", 0),  # fails: shows a failing test's line
}

OPS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.FloorDiv: operator.floordiv}


def fold(node):
    """Replaces operations on constants by their value."""
    if isinstance(node, ast.BinOp):
        node.left, node.right = fold(node.left), fold(node.right)
        if isinstance(node.left, ast.Constant) and isinstance(node.right, ast.Constant):
            try:
                return ast.Constant(OPS[type(node.op)](node.left.value, node.right.value))
            except ZeroDivisionError:
                pass
    return node


def emit(node, code):
    if isinstance(node, ast.Constant):
        code.append(("push", node.value))
    elif isinstance(node, ast.Name):
        code.append(("load", node.id))
    elif isinstance(node, ast.Call):
        emit(node.args[0], code)
        code.append(("call", node.func.id))
    elif isinstance(node, ast.BinOp):
        emit(node.left, code)
        emit(node.right, code)
        code.append(("op", type(node.op)))
    else:
        raise SyntaxError("cannot compile " + ast.dump(node))
    return code


def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a


def run(code):
    stack = []
    for kind, arg in code:
        if kind == "push":
            stack.append(arg)
        elif kind == "load":
            stack.append({"x": 3}[arg])
        elif kind == "call":
            stack.append({"fib": fib}[arg](stack.pop()))
        else:
            right, left = stack.pop(), stack.pop()
            stack.append(OPS[arg](left, right))
    return stack.pop()


def main(argument):
    flags, _, name = argument.partition("#")
    if len(flags) != 3 or name not in TESTS:
        print(f"no test named {name!r}; known tests: {' '.join(sorted(TESTS))}", end="")
        return 2
    source, expected = TESTS[name]
    tree = ast.parse(source, mode="eval").body
    if flags[2] == "1":
        tree = fold(tree)
    code = emit(tree, [])
    lines = []
    if flags[1] == "1":
        lines += ["  " + kind + " " + getattr(arg, "__name__", str(arg)) for kind, arg in code]
    try:
        value = run(code)
    except ZeroDivisionError:
        value = "division by zero"
    verdict = "ok" if value == expected else "FAIL"
    lines.insert(0, f"{verdict} {source} = {value} ({len(code)} instructions)")
    print("\n".join(lines), end="")
    return 0 if verdict == "ok" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else ""))
