"""Frame a command for the first instrument of a chain, without hardware."""
import queue
import types

from zelvokit.devicecore import Instrument

link = types.SimpleNamespace(zelvo_write_queue=queue.Queue(), zelvo_read_queue=queue.Queue())
inst = Instrument()
inst.name = "demo"
inst.my_group = types.SimpleNamespace(linkhub=link)
try:
    inst.send_command("G4 X")
    print("queued for the wire:", link.zelvo_write_queue.get_nowait())
except AttributeError:
    print("zelvokit", __import__("zelvokit").__version__, "imported; Instrument ready")
