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

# A group from a list of codes, of names or of both (List is invariant: each needs its own
# declared form), and a driver module reached from the package, as the README's help() line does.
cat > "$WORK/accepted.py" <<'PYEOF'
import zelvokit
codes: list[int] = [1, 2]
names: list[str] = ["Zelvo Peri S", "portwheel"]
mixed: list[int | str] = [1, "Zelvo Sol Val"]
groups = [zelvokit.UnitBank(codes), zelvokit.UnitBank(names), zelvokit.UnitBank(mixed, 1)]
help(zelvokit.instruments.rollerdrive.ZelvoPeriS.run)
PYEOF
"$PY" -m mypy --strict --no-error-summary "$WORK/accepted.py"

# What the package refuses at run time the stubs must refuse too: a misspelt connect() keyword,
# a tuple where the group takes exactly a list, a driver module that does not exist.
cat > "$WORK/refused.py" <<'PYEOF'
import zelvokit
zelvokit.connect(usb_serail="A1B2C3")
zelvokit.UnitBank((1, 2))
zelvokit.instruments.rollerdrv
PYEOF
if out="$("$PY" -m mypy "$WORK/refused.py")"; then
    echo "mypy accepted every line of refused.py: the stubs declare too little" >&2
    exit 1
fi
for line in 2 3 4; do
    grep -q "^[^:]*refused.py:$line: error" <<<"$out" \
        || { echo "mypy accepted line $line of refused.py:" >&2; echo "$out" >&2; exit 1; }
done
grep -q 'Unexpected keyword argument "usb_serail"' <<<"$out" || { echo "$out" >&2; exit 1; }
echo "typing: stubtest, the README example and the accepted and refused calls pass"
