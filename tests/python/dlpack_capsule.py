"""DLPack capsules of float32 arrays that say they live on a CUDA device:
the C structures of the DLPack ABI, written once for the test producers."""

import ctypes

KDL_CUDA = 2
KDL_FLOAT = 2


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def cuda_float32_capsule(keep, data, shape, device_id):
    """A "dltensor" capsule over `data` (an address or None) of C-order float32
    `shape` on CUDA device `device_id`, without a deleter; the structures it
    points into are appended to `keep`, which must outlive the capsule."""
    dims = (ctypes.c_int64 * len(shape))(*shape)
    managed = _DLManagedTensor()
    t = managed.dl_tensor
    t.data = data
    t.device = _DLDevice(KDL_CUDA, device_id)
    t.ndim = len(shape)
    t.dtype = _DLDataType(KDL_FLOAT, 32, 1)
    t.shape = dims
    t.strides = None
    t.byte_offset = 0
    managed.deleter = None
    keep.append((managed, dims))
    return _capsule_new(ctypes.addressof(managed), b"dltensor", None)
