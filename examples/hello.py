"""Frame a command for the first instrument of a chain, without hardware."""
import queue
import types

import zelvokit
from zelvokit.devicecore import Instrument

# What an instrument reads of its link: the outgoing and incoming queues.
link = types.SimpleNamespace(zelvo_write_queue=queue.Queue(), zelvo_read_queue=queue.Queue())
inst = Instrument()
inst.name = "demo"
inst.my_group = types.SimpleNamespace(linkhub=link)
inst.send_command("G4 X")
print(f"zelvokit {zelvokit.__version__}: queued for the wire: {link.zelvo_write_queue.get_nowait()}")
