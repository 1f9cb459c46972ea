"""zarnel vectors: ``zarnel.vectors.vector.Vector``."""
