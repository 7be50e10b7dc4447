// Placeholder translation unit for a target whose sources are not written yet.
