"""The version the tests expect: the installed package's own, which the build takes from the
project line of CMakeLists.txt (the one place it is written)."""

from importlib.metadata import version

VERSION = version("brask-sdk")
