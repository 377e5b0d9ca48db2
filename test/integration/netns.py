"""Private network namespaces, for tests whose clients must come from
addresses this machine does not have (non-loopback IPv4, many IPv6 /64s).

    with NetNs(["198.51.100.0/24", "2001:db8::/48"]) as ns:
        d = mirvakd.start({...}, netns=ns.name)   # mirvakd runs inside it
        with ns.entered():
            s = socket.create_connection(("198.51.100.1", port), source_address=("198.51.100.7", 0))

Inside, the loopback interface is up and each network given is routed to
it as local, so any of its addresses can be bound and connected to (an
address on no interface is not a loopback address to the programs). Sockets
made while `entered` belong to the namespace for their whole life; only the
calling thread switches, and back at the end. The namespace goes at close.
"""

import ctypes
import itertools
import os
import subprocess
from contextlib import contextmanager

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class NetNs:
    def __init__(self, networks=()):
        self.name = f"mirvak-{os.getpid()}-{next(_names)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        try:
            self.ip("link", "set", "lo", "up")
            # Addresses of a local route can be bound without being on an
            # interface (IPv4 does this by itself).
            subprocess.run(["ip", "netns", "exec", self.name, "sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"],
                           check=True, capture_output=True)
            for net in networks:
                self.ip("-6" if ":" in net else "-4", "route", "add", "local", net, "dev", "lo")
        except BaseException:
            self.close()
            raise

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.name, *args], check=True, capture_output=True)

    @contextmanager
    def entered(self):
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield self
            finally:
                _setns(home)
        finally:
            os.close(target)
            os.close(home)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
