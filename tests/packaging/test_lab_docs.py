"""The lab's documents agree with the lab: every option of every command in
the program's own usage is in tavrin-lab(1) (those of serve and relay each
as an item of their own) and the page documents none that is gone; the
units pass only options that exist, keep every file they name in their
state directory and keep the registry in a database; the page and the
README name the unit's files and both back-ends; and every route the admin
interface serves, as the running lab reports it, is in the OpenAPI file
and in the page, and every route they document is served."""
import json
import pathlib
import re
import shlex
import subprocess

import pytest

import service_world as sw
from debs import unit_values

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PAGE = SOURCE / "packaging/man/tavrin-lab.1"
README = SOURCE / "README.md"
OPENAPI = SOURCE / "docs/lab-admin-openapi.yaml"
ADMIN_SOURCES = sorted((SOURCE / "lab/http").glob("lab_admin*.cpp"))
# Each unit and the command of the lab it runs.
UNITS = [("tavrin-lab.service", "serve"), ("tavrin-lab-relay.service", "relay")]
# Commands whose options are each an item of their own in the page.
ITEMISED = ["serve", "relay"]
# The admin page's own files: routes of the page, not of the JSON API.
PAGE_FILES = {"/admin.css", "/admin.js"}
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
URL = ("postgresql://", "postgres://")


def plain(roff):
    """Roff source text with its escapes of - and the font changes gone."""
    text = re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\(dq", '"')
    return text.replace("\\e", "\\").replace("\\&", "")


# ---- What the program says ------------------------------------------------------


@pytest.fixture(scope="module")
def usage(lab):
    """{command: set of its options} from `tavrin-lab help`."""
    r = subprocess.run([str(lab), "help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    commands = {}
    current = None
    for line in r.stdout.splitlines():
        m = re.match(r"^  ([a-z][a-z-]*)(?: |$)", line)
        if m:
            current = commands.setdefault(m.group(1), set())
        if current is not None:
            current.update(OPTION.findall(line))
    assert "serve" in commands and "relay" in commands, r.stdout
    return commands


# ---- What the page says ---------------------------------------------------------


def page_sections():
    """{title: roff source} of the page's .SH and .SS sections."""
    text = PAGE.read_text()
    parts = re.split(r"^\.S[HS] (.*)$", text, flags=re.M)
    return {title.strip('"'): body for title, body in zip(parts[1::2], parts[2::2])}


def synopsis(command):
    """The options of command's lines in SYNOPSIS."""
    blocks = [plain(b) for b in page_sections()["SYNOPSIS"].split("\n.br\n")]
    found = [b for b in blocks if b.split()[:3] == [".B", "tavrin-lab", command]]
    assert found, "SYNOPSIS has no line for %s" % command
    return set(OPTION.findall("\n".join(found)))


def command_section(command):
    """The roff source of the .SS that names command among its titles."""
    for title, body in page_sections().items():
        if command in [t.strip() for t in plain(title).split(",")]:
            return body
    raise AssertionError("tavrin-lab(1) has no section for %s" % command)


def items(roff):
    """The options that head an item (.TP) of a section."""
    heads = [OPTION.findall(plain(tag)) for tag in re.findall(r"^\.TP\n(.*)$", roff, re.M)]
    return {head[0] for head in heads if head}


def test_every_option_of_every_command_is_documented(usage):
    for command, options in usage.items():
        if command == "help":
            continue
        documented = synopsis(command) | set(OPTION.findall(plain(command_section(command))))
        missing = sorted(options - documented)
        assert not missing, "tavrin-lab(1) does not document %s of %s" % (missing, command)


@pytest.mark.parametrize("command", ITEMISED)
def test_serve_and_relay_options_are_items_and_none_is_gone(usage, command):
    listed = items(command_section(command))
    assert sorted(usage[command] - listed) == [], "no item in tavrin-lab(1)"
    assert sorted(listed - usage[command]) == [], "documented, but not in the usage"


# ---- What the units say -----------------------------------------------------------


def unit_text(name):
    return (SOURCE / "packaging" / name).read_text()


def unit_argv(text, command):
    """The lab's argv of the unit's ExecStart after the command name."""
    argv = shlex.split(unit_values(text, "ExecStart")[0])
    assert argv[:3] == ["/usr/bin/stdbuf", "-oL", "/usr/bin/tavrin-lab"], argv
    assert argv[3] == command, argv
    return argv[4:]


@pytest.mark.parametrize("unit,command", UNITS)
def test_the_units_pass_known_options_and_keep_their_files_in_their_state(usage, unit, command):
    text = unit_text(unit)
    argv = unit_argv(text, command)
    given = [a for a in argv if a.startswith("--")]
    assert sorted(set(given) - usage[command]) == [], "not in the usage of %s" % command
    state = "/var/lib/%s/" % unit_values(text, "StateDirectory")[0]
    # ProtectSystem=strict: only the state directory can be written, and
    # the lab makes its token and key there on the first start.
    paths = [a for a in argv if a.startswith("/")]
    assert paths and all(p.startswith(state) for p in paths), (paths, state)
    # Every file the unit names is in the page's FILES.
    files = set(re.findall(r"^\.TP\n\.I (\S+)$", page_sections()["FILES"], re.M))
    assert sorted(set(paths) - {plain(f) for f in files}) == [], "not in FILES"


def test_the_lab_unit_keeps_its_registry_in_a_database():
    argv = unit_argv(unit_text("tavrin-lab.service"), "serve")
    registry = argv[argv.index("--registry") + 1]
    assert registry.startswith(URL) or not registry.endswith(".txt"), registry
    # A store on PostgreSQL has no path to put the token and key beside.
    assert "--admin-token-file" in argv and "--relay-key-file" in argv, argv
    readme = README.read_text()
    for where, text in (("tavrin-lab(1)", plain(PAGE.read_text())), ("README.md", readme)):
        assert registry in text, "%s does not name the unit's registry %s" % (where, registry)
        assert "postgresql://" in text, "%s does not show a PostgreSQL URL" % where


# ---- What the admin interface serves ------------------------------------------------

# Asks the admin interface which methods each path has: a method that no
# route takes is answered 405 with Allow where the path has routes, 404
# where it has none.
PROBE = r"""
import http.client, json, sys
port, token, paths = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
found = {}
for path in paths:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("PATCH", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    r.read()
    found[path] = [r.status, r.getheader("Allow") or ""]
    c.close()
print(json.dumps(found))
"""
# Stands for a path parameter: a UID, which is also a valid account name
# and project ID.
SAMPLE = "00:11:22:33:44:55:66:77"


def template(path):
    """A path with each parameter (a regex group, {name}, or an italic word
    of the page) as {}."""
    return re.sub(r"\([^)]*\)|\{[^}]*\}", "{}", path)


def source_templates():
    """Paths the admin sources hold as literals, plain or regex."""
    found = set()
    for source in ADMIN_SOURCES:
        text = source.read_text()
        for m in re.finditer(r'R"\((/[^)"]*(?:\([^)]*\)[^)"]*)*)\)"|"(/[^"\s\\]*)"', text):
            found.add(template(m.group(1) or m.group(2)))
    return found


def openapi_routes():
    """(method, template) of each operation in the OpenAPI file."""
    routes = set()
    path = None
    for line in OPENAPI.read_text().splitlines():
        m = re.match(r"^  (/\S*):\s*$", line)
        if m:
            path = template(m.group(1))
            continue
        m = re.match(r"^    (get|post|put|delete|patch):", line)
        if m and path is not None:
            routes.add((m.group(1).upper(), path))
        elif re.match(r"^\S", line):
            path = None
    return routes


def page_routes():
    """(method, template) of each route the page's ADMIN INTERFACE lists (an
    item's tag: bold text, its italic words the parameters), and the
    section's text."""
    section = page_sections()["ADMIN INTERFACE"]
    routes = set()
    for macro, args in re.findall(r"^\.T[PQ]\n\.(B|BI) (.*)$", section, re.M):
        words = shlex.split(plain(args))
        # .B is bold throughout; .BI alternates bold and italic words.
        if macro == "B":
            text = " ".join(words)
        else:
            text = "".join(w if i % 2 == 0 else "{}" for i, w in enumerate(words))
        if not re.match(r"^(GET|POST|PUT|DELETE) /", text):
            continue
        method, path = text.split(" ", 1)
        routes.add((method, path.split("?")[0]))
    return routes, plain(section)


@pytest.fixture(scope="module")
def served(lab, tmp_path_factory):
    """{(method, template)} of the routes the running lab serves, probed at
    every path the sources, the OpenAPI file and the page name."""
    import world as world_module
    if not world_module.netns_available():
        pytest.skip("network namespaces need root and iproute2")
    candidates = source_templates() | {p for _, p in openapi_routes() | page_routes()[0]}
    paths = {t.replace("{}", SAMPLE): t for t in candidates}
    registry = tmp_path_factory.mktemp("docs") / "registry.db"
    w = world_module.World()
    try:
        sw.start_lab(w, lab, registry, extra=("--web-port", "0", "--no-relay"))
        r = w.python(PROBE, sw.ADMIN_PORT, sw.admin_token(w), json.dumps(sorted(paths)),
                     timeout=120)
        assert r.returncode == 0, r.stderr
        answers = json.loads(r.stdout)
    finally:
        w.close()
    routes = set()
    for path, (status, allow) in answers.items():
        assert status in (404, 405), (path, status)
        for method in filter(None, (m.strip() for m in allow.split(","))):
            if method != "HEAD":
                routes.add((method, paths[path]))
    assert ("GET", "/devices") in routes, answers
    return routes


def test_every_served_route_is_in_the_openapi_file_and_the_page(served):
    missing = sorted(r for r in served - openapi_routes() if r[1] not in PAGE_FILES)
    assert not missing, "served, but not in docs/lab-admin-openapi.yaml"
    routes, section = page_routes()
    # The page's own files are named beside the page's route.
    missing = sorted(r for r in served - routes if r[1] not in PAGE_FILES or r[1] not in section)
    assert not missing, "served, but not in the ADMIN INTERFACE of tavrin-lab(1)"


def test_every_documented_route_is_served(served):
    gone = sorted(openapi_routes() - served)
    assert not gone, "in docs/lab-admin-openapi.yaml, but not served"
    gone = sorted(page_routes()[0] - served)
    assert not gone, "in tavrin-lab(1), but not served"
