"""The fresh-interpreter runner starts every script, whatever the test's own thread does."""
import os

from support import fresh


def test_scripts_start_while_the_main_thread_changes_the_environment():
    # pytest sets and unsets a variable around every test, on the main thread, while a module's
    # scripts are being started from the runner's pool; this does the same, without pause.
    with fresh.started({n: "pass" for n in range(400)}) as futures:
        try:
            while not all(future.done() for future in futures.values()):
                for _ in range(100):
                    os.environ["ZELVO_TEST_CHANGING"] = "1"
                    del os.environ["ZELVO_TEST_CHANGING"]
        finally:
            os.environ.pop("ZELVO_TEST_CHANGING", None)
        outcomes = [future.result() for future in futures.values()]
    assert outcomes == [(0, "", "")] * 400
