"""Simulated Vorak hands for the tests and the demo."""

from .dfu import DfuFault, UpdateRecord, crc32_words, ota_file
from .models import MODELS, HandModel, Span, V1Hand, V1TouchHand, V2Hand, text_words
from .sim import Fault, PymodbusSlave, SimHand, crc16, with_crc

__all__ = [
    "MODELS", "DfuFault", "Fault", "HandModel", "PymodbusSlave", "SimHand", "Span", "UpdateRecord", "V1Hand",
    "V1TouchHand", "V2Hand", "crc16", "crc32_words", "ota_file", "text_words", "with_crc",
]
