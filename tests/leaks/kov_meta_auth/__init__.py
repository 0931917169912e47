"""A user store for the reference-leak check: pure Python, no compiled dependency."""
