// The precompiled headers' own unit: the build needs one to make them.
