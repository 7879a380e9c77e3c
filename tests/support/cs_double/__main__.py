"""python3 tests/support/cs_double [options] | parse [FILE]: see cs_main.py."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cs_main  # noqa: E402

if __name__ == "__main__":
    try:
        sys.exit(cs_main.main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
