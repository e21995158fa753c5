"""``python3 -m tulm_kernel ARGS`` acts as ``tulm ARGS``."""

from tulm_kernel.cli import main

if __name__ == "__main__":
    main()
