"""The installed tree: the daemon, the hashlet object module and its header."""
import subprocess


def test_install_layout(build_dir, tmp_path):
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(tmp_path)],
                   check=True, capture_output=True)
    daemon = tmp_path / "sbin" / "tavrinOstrad"
    assert daemon.is_file()
    assert (tmp_path / "lib" / "hashlet.o").is_file()
    header = (tmp_path / "include" / "hashlet.h").read_text()
    for name in ("sha2_starts", "sha2_update", "sha2_finish", "sha_256"):
        assert name in header


def test_daemon_links_only_the_c_library(daemon):
    # The board has a C library and nothing else: no shared C++ runtime.
    needed = subprocess.run(["objdump", "-p", str(daemon)], check=True,
                            capture_output=True, text=True).stdout
    libs = [line.split()[-1] for line in needed.splitlines() if "NEEDED" in line]
    assert not [lib for lib in libs if "stdc++" in lib or "gcc_s" in lib], libs
