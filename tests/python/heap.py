"""The heap a test program has in use, for the programs that tests run in processes of their own
(so that the heap holds their allocations only): glibc's count over all arenas, mmapped blocks
included, after a collection."""

import ctypes
import gc


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd
