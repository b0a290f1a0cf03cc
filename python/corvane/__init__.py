"""corvane: text generation with ONNX models on ONNX Runtime."""

from . import _corvane
from ._corvane import *  # noqa: F401,F403

__version__ = _corvane.__version__
__doc__ = _corvane.__doc__
