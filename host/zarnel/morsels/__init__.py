"""zarnel morsels: ``zarnel.morsels.morsel.Morsel`` and its capsule table."""
