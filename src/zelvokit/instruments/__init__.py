"""Instrument drivers, one module per family."""
