"""The installation: "cmake --install" into a temporary DESTDIR gives a program that
serves the demo site from the installed content on a new data folder, service units
that systemd accepts, a manual page that renders and bash completion; "cpack -G DEB"
builds a Debian package of the same files whose dependencies name the libraries the
program links."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from mwtest import ServerTestCase, free_port

BUILD = os.environ.get("MARROWICK_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test")
PREFIX = "/usr/local"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


class InstallTest(ServerTestCase):
    def install(self):
        destdir = tempfile.mkdtemp(prefix="mwinstall-")
        self.addCleanup(shutil.rmtree, destdir, True)
        r = run(["cmake", "--install", BUILD, "--prefix", PREFIX],
                env=dict(os.environ, DESTDIR=destdir))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return destdir, destdir + PREFIX

    def test_installed_program_serves_from_its_installed_content(self):
        destdir, root = self.install()
        program = root + "/bin/marrowick"
        for rel in ("bin/marrowick", "share/marrowick/http/public/index.html",
                    "share/marrowick/http/templates", "share/marrowick/iconcache/Unknown.bmp",
                    "share/doc/marrowick/README.md", "share/man/man1/marrowick.1.gz",
                    "share/bash-completion/completions/marrowick",
                    "lib/systemd/system/marrowick.service", "lib/systemd/user/marrowick.service",
                    "lib/sysusers.d/marrowick.conf"):
            self.assertTrue(os.path.exists(os.path.join(root, rel)), rel)

        # A new data folder, the listeners started by --start (startonstartup is off).
        port = free_port()
        s = self.server(settings=False, mime_defaults=False, binary=program, port=port,
                        extra_args=["--start", "--port", str(port)])
        s.wait_ready()
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=60) as answer:
            page = answer.read()
        with open(root + "/share/marrowick/http/public/index.html", "rb") as f:
            self.assertEqual(page[:200], f.read()[:200])
        s.wait_for_log("please read the user guide, " + root + "/share/doc/marrowick/README.md")
        self.assertEqual(s.stop(), 0)

    def test_units_pass_systemd_verification_and_the_manual_renders(self):
        if not shutil.which("systemd-analyze") or not shutil.which("man"):
            self.skipTest("systemd-analyze or man is not installed")
        destdir, root = self.install()
        manpath = root + "/share/man"
        r = run(["man", "--warnings", "-l", manpath + "/man1/marrowick.1.gz"],
                env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "COMMANDS", "FILES", "EXIT STATUS"):
            self.assertIn("\n" + heading + "\n", r.stdout)
        self.assertIn("serve --start", r.stdout)

        # The units are checked inside the installation as the root folder, so their
        # program path (/usr/local/bin/marrowick) is the installed one; systemd's own
        # targets are copied in for the dependencies to resolve. The user unit is
        # checked under a name of its own, as systemd checks units by name.
        units = destdir + "/usr/lib/systemd/system"
        os.makedirs(units, exist_ok=True)
        for target in glob.glob("/usr/lib/systemd/system/*.target") + \
                glob.glob("/lib/systemd/system/*.target"):
            if not os.path.islink(target):
                shutil.copy(target, units)
        os.makedirs(destdir + "/etc/systemd/system")
        shutil.copy(root + "/lib/systemd/user/marrowick.service",
                    destdir + "/etc/systemd/system/marrowick-user-check.service")
        env = dict(os.environ, MANPATH=manpath)
        for unit in (PREFIX + "/lib/systemd/system/marrowick.service",
                     "/etc/systemd/system/marrowick-user-check.service"):
            r = run(["systemd-analyze", "verify", "--root=" + destdir, unit], env=env)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), unit)
        with open(root + "/lib/systemd/system/marrowick.service") as f:
            self.assertIn("ExecStart=%s/bin/marrowick serve --start --data /var/lib/marrowick"
                          % PREFIX, f.read())

    def test_bash_completion(self):
        destdir, root = self.install()
        script = root + "/share/bash-completion/completions/marrowick"
        data = tempfile.mkdtemp(prefix="mwcompl-")
        self.addCleanup(shutil.rmtree, data, True)

        def complete(line):
            words = line.split(" ")
            r = run(["bash", "-c",
                     'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                     'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; _marrowick; '
                     'printf "%s\\n" "${COMPREPLY[@]}"', "bash", script] + words,
                    env=dict(os.environ, PATH=root + "/bin:" + os.environ["PATH"]))
            self.assertEqual(r.returncode, 0, r.stderr)
            return sorted(x for x in r.stdout.split("\n") if x)

        self.assertIn("serve", complete("marrowick "))
        self.assertEqual(complete("marrowick al"), ["alias"])
        self.assertEqual(complete("marrowick alias r"), ["root"])
        self.assertEqual(complete("marrowick alias root "),
                         ["add", "delete", "list", "modify", "reset"])
        self.assertEqual(complete("marrowick serve --st"), ["--start"])
        self.assertEqual(complete("marrowick settings set --data %s httpp" % data), ["httpport="])


class DebianPackageTest(unittest.TestCase):
    def test_package_lists_the_installed_files_and_its_libraries(self):
        if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
            self.skipTest("cpack or dpkg-deb is not installed")
        out = tempfile.mkdtemp(prefix="mwdeb-")
        self.addCleanup(shutil.rmtree, out, True)
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                 "-B", out])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        packages = glob.glob(out + "/marrowick_*.deb")
        self.assertEqual(len(packages), 1, os.listdir(out))
        r = run(["dpkg-deb", "-c", packages[0]])
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = {line.split()[-1] for line in r.stdout.splitlines()}
        for path in ("./usr/bin/marrowick", "./usr/share/marrowick/http/public/index.html",
                     "./usr/share/marrowick/iconcache/Unknown.bmp",
                     "./usr/share/man/man1/marrowick.1.gz",
                     "./usr/share/bash-completion/completions/marrowick",
                     "./usr/lib/systemd/system/marrowick.service",
                     "./usr/lib/systemd/user/marrowick.service",
                     "./usr/lib/sysusers.d/marrowick.conf",
                     "./usr/share/doc/marrowick/README.md"):
            self.assertIn(path, listed)
        r = run(["dpkg-deb", "-f", packages[0], "Depends"])
        depends = r.stdout
        for library in ("libc6", "libssl3", "zlib1g", "libstdc++6"):
            self.assertIn(library, depends)
        # The units inside name the packaged program.
        extract = os.path.join(out, "root")
        self.assertEqual(run(["dpkg-deb", "-x", packages[0], extract]).returncode, 0)
        with open(extract + "/usr/lib/systemd/system/marrowick.service") as f:
            self.assertIn("ExecStart=/usr/bin/marrowick serve --start", f.read())
        with open(extract + "/usr/lib/systemd/user/marrowick.service") as f:
            self.assertIn("ExecStart=/usr/bin/marrowick serve --start\n", f.read())


if __name__ == "__main__":
    unittest.main()
