"""tovik: columnar files for the zarnel compute engine.

The native interface lives in ``tovik.tovik_native``.
"""
