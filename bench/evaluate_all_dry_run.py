"""Times a dry-run evaluate_all of one asset on a compiled target through the module.

    PYTHONPATH=build/python python3 bench/evaluate_all_dry_run.py TARGET_DIR [ASSET] [RUNS]

TARGET_DIR is a compiled target, for instance the one of
`build/bench_compile_bench generate DIR 100000` followed by
`build/bench_compile_bench compile DIR` (then DIR/target). Prints the time
of each call; the first call of the process is the one the host sees.
"""
import sys
import tempfile
import time

import _tarv_core


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    target = sys.argv[1]
    asset = sys.argv[2] if len(sys.argv) > 2 else "asset_500"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    with tempfile.TemporaryDirectory() as cache:
        for _ in range(runs):
            start = time.perf_counter()
            result = _tarv_core.evaluate_all(target, [asset], cache, True)
            took = time.perf_counter() - start
            print(f"evaluate_all dry run of {asset}: {took * 1000:.1f} ms, {len(result)} bytes of result")
    return 0


if __name__ == "__main__":
    sys.exit(main())
