"""A search's checkpoint: the file and its lock (file.py), when it is
written (keeper.py), the checks of untrusted values (checks.py), a state's
declared fields as entries (fields.py), and one codec per method (direct.py,
population.py) and for the choice among restarts (choice.py)."""
