"""Simulated Vorak hands for the tests and the demo."""

from .models import MODELS, HandModel, Span, V1Hand, V1TouchHand, V2Hand, text_words
from .sim import Fault, PymodbusSlave, SimHand, crc16, with_crc

__all__ = [
    "MODELS", "Fault", "HandModel", "PymodbusSlave", "SimHand", "Span", "V1Hand", "V1TouchHand", "V2Hand", "crc16", "text_words",
    "with_crc",
]
