"""Stand-in for the host's zarnel packages: the batch types that tovik plugs into."""
