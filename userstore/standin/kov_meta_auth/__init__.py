"""In-memory stand-in for the kov_meta_auth user store, for development and tests."""
