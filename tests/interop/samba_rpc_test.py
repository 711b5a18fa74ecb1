#!/usr/bin/env python3
"""Samba's DCE/RPC client (python3-samba) against voltwardd's ServerRpc.

An independent implementation of the protocol binds to the local RPC
endpoint and calls SrvOpenClient, SrvPutRequest and SrvGetResponse with NDR
written here, and gets the reply of a TRAX read; an unknown procedure number
gives a fault, a wrong interface UUID a bind_nak.

    samba_rpc_test.py VOLTWARDD

Skips (exit 77) only when the samba module cannot be imported.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import samba
    import samba.param
    from samba.dcerpc import base
except ImportError as error:  # pragma: no cover - depends on the machine
    print("SKIP: python3-samba is not installed (%s); scripts/install-deps installs it" % error)
    sys.exit(77)

INTERFACE = "a33bc0b0-c483-11cf-9d43-0000c06304b8"
VOLTWARDD = None

# NT statuses Samba maps the faults and refusals to.
STATUS_PROCNUM_OUT_OF_RANGE = 0xC002002E


def ndr_string(text, referent):
    """A full or unique pointer to a NUL-ended string: referent id, then the
    conformant varying array (maximum count, offset 0, actual count, bytes),
    padded to the next 4-byte boundary."""
    data = text.encode("ascii") + b"\0"
    out = struct.pack("<IIII", referent, len(data), 0, len(data)) + data
    return out + b"\0" * ((-len(out)) % 4)


def read_ndr_string(stub):
    """The [unique, string] result: None for the null pointer."""
    (referent,) = struct.unpack_from("<I", stub, 0)
    if referent == 0:
        return None
    maximum, offset, actual = struct.unpack_from("<III", stub, 4)
    assert offset == 0 and actual <= maximum, (maximum, offset, actual)
    data = stub[16:16 + actual]
    assert data.endswith(b"\0")
    return data[:-1].decode("ascii")


def trax_read(code):
    body = "|1|anyone|0|5|0|0|%d~|" % code
    return "%03d%s" % (len(body) + 3, body)


class SambaInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voltward-samba-")
        cls.rpc_dir = os.path.join(cls.dir, "rpc")
        env = dict(os.environ, VOLTWARD=cls.dir, VOLTWARD_RPC_DIR=cls.rpc_dir)
        cls.log = open(os.path.join(cls.dir, "voltwardd.log"), "w+")
        cls.server = subprocess.Popen(
            [VOLTWARDD, "--bind", "127.0.0.1", "--request-port", "0", "--alert-port", "0",
             "--no-bindery", "--no-discovery-answer", "--no-announce"],
            env=env, stdout=subprocess.PIPE, stderr=cls.log, text=True)
        line = cls.server.stdout.readline()
        if " rpc=" not in line:
            cls.server.kill()
            raise RuntimeError("voltwardd did not serve local RPC: %r" % line)
        cls.lp = samba.param.LoadParm()
        cls.lp.set("ncalrpc dir", cls.rpc_dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def server_log(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def connect(self, interface=INTERFACE):
        return base.ClientConnection("ncalrpc:[voltward]", (interface, 1), self.lp)

    def test_open_put_and_get_the_reply_of_a_read(self):
        conn = self.connect()
        client = "Voltwarden%d" % os.getpid()
        self.assertEqual(conn.request(0, ndr_string(client, 0x20000)), struct.pack("<I", 1))
        stub = ndr_string(client, 0x20000) + ndr_string(trax_read(6), 0x20004)
        self.assertEqual(conn.request(2, stub), struct.pack("<I", 0))
        reply = read_ndr_string(conn.request(3, ndr_string(client, 0x20000)))
        self.assertIsNotNone(reply)
        # The length prefix counts the whole message; the group carries 100.0.
        self.assertEqual(int(reply.split("|")[0]), len(reply))
        self.assertIn("|6~100.0|", reply)
        # Fetched once: nothing more is queued.
        self.assertIsNone(read_ndr_string(conn.request(3, ndr_string(client, 0x20000))))
        self.assertEqual(conn.request(1, ndr_string(client, 0x20000)), struct.pack("<I", 1))

    def test_another_process_id_is_refused(self):
        conn = self.connect()
        self.assertEqual(conn.request(0, ndr_string("Voltwarden1", 0x20000)),
                         struct.pack("<I", 0))

    def test_an_unknown_procedure_gives_a_fault(self):
        conn = self.connect()
        client = "Voltwarden%d" % os.getpid()
        with self.assertRaises(samba.NTSTATUSError) as caught:
            conn.request(7, ndr_string(client, 0x20000))
        self.assertEqual(caught.exception.args[0], STATUS_PROCNUM_OUT_OF_RANGE)
        # The connection stays usable after a fault.
        self.assertEqual(conn.request(0, ndr_string(client, 0x20000)), struct.pack("<I", 1))

    def test_a_wrong_interface_gets_a_bind_nak(self):
        with self.assertRaises(samba.NTSTATUSError):
            self.connect("a33bc0b0-c483-11cf-9d43-0000c06304b9")
        deadline = time.time() + 5
        while "a bind to an interface that is not served" not in self.server_log():
            self.assertLess(time.time(), deadline, self.server_log())
            time.sleep(0.05)


if __name__ == "__main__":
    VOLTWARDD = sys.argv.pop(1)
    unittest.main(verbosity=2)
