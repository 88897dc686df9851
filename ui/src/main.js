// Page entry point.
