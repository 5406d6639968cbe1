"""Scripts run in a fresh interpreter, as a user's program runs."""
import concurrent.futures
import contextlib
import os
import signal
import subprocess
import sys


def run(code, time_bound=60, env=None):
    """One fresh interpreter running `code`: (status, stdout, stderr), or a status of None when
    it outlived `time_bound` seconds. It runs in a process group of its own, killed whole at that
    point: a child it forked that hangs would otherwise hold the output pipes open for good.

    The child is given its environment, `env` or a copy of this process's, and never inherits
    it. An inherited environment is read by the child's exec from the C library's array, in
    memory it shares with this process: subprocess starts children with vfork, and on 3.11 and
    later lets this process's other threads run until the exec. pytest sets and unsets
    PYTEST_CURRENT_TEST on the main thread around every test, which can free that array while a
    pool thread starts a child; the exec then fails with EFAULT ("Bad address")."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env=dict(os.environ) if env is None else env)
    try:
        out, err = proc.communicate(timeout=time_bound)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


@contextlib.contextmanager
def started(scripts, time_bound=60):
    """{case: script} -> {case: future of run(script)}, the scripts started side by side, a few
    per processor (each spends most of its time waiting); leaving the block cancels those not
    yet started and waits for the rest. The environment they get is copied here, on the calling
    thread, while no test is changing it."""
    env = dict(os.environ)
    pool = concurrent.futures.ThreadPoolExecutor(2 * (os.cpu_count() or 2))
    try:
        yield {case: pool.submit(run, code, time_bound, env) for case, code in scripts.items()}
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def selected(request, param):
    """The values of parameter `param` of the requesting module's tests that this session runs,
    so that a module fixture starts the scripts of the selected cases only."""
    return [item.callspec.params[param] for item in request.session.items
            if item.module is request.module
            and param in getattr(getattr(item, "callspec", None), "params", {})]
