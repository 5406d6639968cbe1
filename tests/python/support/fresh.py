"""Scripts run in a fresh interpreter, as a user's program runs."""
import os
import signal
import subprocess
import sys


def run(code, time_bound=60):
    """One fresh interpreter running `code`: (status, stdout, stderr), or a status of None when
    it outlived `time_bound` seconds. It runs in a process group of its own, killed whole at that
    point: a child it forked that hangs would otherwise hold the output pipes open for good."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=time_bound)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err
