"""The three extension modules import on processors without AVX, and with AVX
but without AVX2, under user-mode emulation: importing runs no code built for
a newer processor, so a host can go on to ask whether this one qualifies."""

import resource
import shutil
import subprocess
import sys
import unittest

MODULES = ("zarnel.vectors.vector", "zarnel.morsels.morsel", "tovik.tovik_native")


class OlderProcessors(unittest.TestCase):
    def test_the_modules_import(self):
        qemu = shutil.which("qemu-x86_64")
        self.assertIsNotNone(qemu, "qemu-x86_64 not found: install Debian's qemu-user (./dev setup does)")
        # Each module's name once it imported, so that a failure shows which.
        code = "import importlib\nfor m in %r:\n    importlib.import_module(m)\n    print(m)\n" % (MODULES,)
        for cpu, what in (("qemu64", "without AVX"), ("SandyBridge", "with AVX, without AVX2")):
            with self.subTest(cpu=cpu, processor=what):
                # A crash leaves no core file behind.
                run = subprocess.run([qemu, "-cpu", cpu, sys.executable, "-c", code], capture_output=True,
                                     text=True, timeout=600,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.split(), list(MODULES))


if __name__ == "__main__":
    unittest.main()
