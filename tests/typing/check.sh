#!/usr/bin/env bash
# The type stubs against the installed package, and the README's example against the stubs.
#
#   bash tests/typing/check.sh [python]     (default: build/venv/bin/python)
#
# The interpreter must have zelvokit installed, with mypy and types-pyserial (the "test"
# extra). stubtest imports the installed modules and compares every public name and signature
# with its stub; the allow-list beside this file holds the only differences it may report.
# mypy then checks the first python block of README.md as a user's script, and a misspelt
# connect() keyword must be refused.
set -euo pipefail
cd "$(dirname "$0")/../.."
PY="${1:-build/venv/bin/python}"
HERE=tests/typing
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$PY" -m mypy.stubtest zelvokit --allowlist "$HERE/stubtest-allowlist.txt" \
    --mypy-config-file pyproject.toml --concise

"$PY" - README.md "$WORK/readme_example.py" <<'PYEOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
block = re.search(r"^```python\n(.*?)^```", text, re.S | re.M)
if block is None:
    sys.exit("README.md has no python block")
open(sys.argv[2], "w", encoding="utf-8").write(block.group(1))
PYEOF
"$PY" -m mypy --strict --no-error-summary "$WORK/readme_example.py"

cat > "$WORK/misspelt.py" <<'PYEOF'
import zelvokit
zelvokit.connect(usb_serail="A1B2C3")
PYEOF
if out="$("$PY" -m mypy "$WORK/misspelt.py")"; then
    echo "mypy accepted connect(usb_serail=...): the connect() stub does not declare its keywords" >&2
    exit 1
fi
grep -q 'Unexpected keyword argument "usb_serail"' <<<"$out" || { echo "$out" >&2; exit 1; }
echo "typing: stubtest and the README example pass"
