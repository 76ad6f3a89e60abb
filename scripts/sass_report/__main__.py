"""`python scripts/sass_report BUILD_DIR`, or `python -m sass_report BUILD_DIR`
with scripts/ on the path."""

import sys
from pathlib import Path

if not __package__:
    # Run as a directory: its parent holds the package.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from sass_report.cli import main  # noqa: E402

sys.exit(main())
