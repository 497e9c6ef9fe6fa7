"""zorline web: the lab's devices in a browser and through a JSON API, with accounts and roles.

``zorline web --config LAB.toml`` serves every device of the lab file; ``zorline web-user`` keeps
its users file. Each device has one reader loop (:mod:`.hub`) whatever the number of browsers, and
every write goes through the package's envelope in the name of the user who asked. Needs Debian's
python3-aiohttp, python3-aiohttp-session, python3-argon2 and python3-cryptography.
"""
