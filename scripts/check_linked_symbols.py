#!/usr/bin/env python3
"""The Linux build's boundary, read from what the build linked: no product object outside src/platform/
refers to a path-taking or program-starting function of the C library, std::filesystem, the C++ file
streams, GLib/GIO, fmt's files or libcurl's file-taking calls. Every path goes through src/platform,
which maps it into the simulated Mac and resolves it beneath the root's descriptor.

Run by CTest after the build:
    check_linked_symbols.py --compile-commands build/compile_commands.json --objects LIST
                            --source-dir SRC [--exceptions FILE] [--expect FILE]
LIST holds one object file a line: every object of the product's executable, modules and the static
libraries they link, as CMake lists them. An object's source comes from the compilation database (for a
unity unit, the sources it includes: a call is then named after the one its debug line lies in), so
neither its name nor its folder (other than src/platform/) decides whether it is checked; the
undefined symbols decide what it calls, whatever alias, macro, using-directive or helper header made
the call. Prints "SOURCE:LINE: SYMBOL (KIND) in OBJECT" for each finding and fails when there is one.

libcurl takes its file options as numbers, not symbols: an object that calls curl_easy_setopt has its
source read for those options, which may only be cleared (given nullptr).

--exceptions: lines "SOURCE SYMBOL -- reason": SOURCE is the object's source relative to SRC, or a
system header in which every reference to SYMBOL must lie; SYMBOL is mangled or demangled. A line
without a reason, or one no object needs, is an error. --expect: instead of failing on findings, compare them ("SOURCE: SYMBOL (KIND)", SOURCE's file
name only) with the lines of FILE and fail on any difference.
"""
import argparse
import json
import os
import re
import subprocess
import sys

LIBC = """
open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 openat2 creat creat64
fopen fopen64 freopen freopen64 fdopendir opendir scandir scandir64 scandirat glob glob64 ftw ftw64 nftw nftw64
stat stat64 lstat lstat64 fstatat fstatat64 __xstat __xstat64 __lxstat __lxstat64 __fxstatat __fxstatat64
statx statfs statfs64 statvfs statvfs64 access faccessat eaccess euidaccess pathconf
realpath __realpath_chk canonicalize_file_name readlink __readlink_chk readlinkat __readlinkat_chk
unlink unlinkat remove rmdir rename renameat renameat2 link linkat symlink symlinkat
mkdir mkdirat mkfifo mkfifoat mknod mknodat __xmknod __xmknodat
mkdtemp mkstemp mkstemp64 mkstemps mkstemps64 mkostemp mkostemp64 mkostemps mkostemps64
tmpfile tmpfile64 tempnam tmpnam tmpnam_r
chmod fchmodat lchmod chown lchown fchownat truncate truncate64 utime utimes utimensat lutimes futimesat
setxattr lsetxattr getxattr lgetxattr removexattr lremovexattr listxattr llistxattr
chdir chroot mount umount umount2 swapon swapoff acct
dlopen dlmopen
execv execve execvp execvpe execl execle execlp fexecve execveat posix_spawn posix_spawnp popen system
inotify_add_watch fanotify_mark name_to_handle_at open_by_handle_at syscall
"""
GLIB = """
g_open g_creat g_fopen g_freopen g_remove g_rename g_unlink g_rmdir g_mkdir g_mkdir_with_parents g_chmod
g_access g_stat g_lstat g_chdir g_utime g_dir_open g_mkstemp g_mkstemp_full g_mkdtemp g_mkdtemp_full
g_file_open_tmp g_dir_make_tmp g_file_get_contents g_file_set_contents g_file_set_contents_full
g_file_read_link g_file_test g_mapped_file_new g_io_channel_new_file g_key_file_load_from_file
g_key_file_save_to_file g_key_file_load_from_dirs g_key_file_load_from_data_dirs
g_spawn_async g_spawn_async_with_fds g_spawn_async_with_pipes g_spawn_async_with_pipes_and_fds g_spawn_sync
g_spawn_command_line_async g_spawn_command_line_sync g_find_program_in_path
g_subprocess_new g_subprocess_newv g_subprocess_launcher_spawn g_subprocess_launcher_spawnv
g_file_new_for_path g_file_new_for_commandline_arg g_file_new_for_commandline_arg_and_cwd g_file_new_for_uri
g_file_new_build_filename g_file_new_tmp g_file_parse_name
g_app_info_create_from_commandline g_app_info_launch_default_for_uri g_app_info_launch_default_for_uri_async
gtk_show_uri gtk_show_uri_on_window gdk_pixbuf_new_from_file gdk_pixbuf_new_from_file_at_size
gdk_pixbuf_new_from_file_at_scale gdk_pixbuf_save gdk_pixbuf_savev
"""
CURL = "curl_mime_filedata curl_formadd"
PLAIN = {}
for group, names in (("C library", LIBC), ("GLib/GIO", GLIB), ("libcurl", CURL)):
    for name in names.split():
        PLAIN[name] = group

# Demangled C++ names: what touches the file system, not path arithmetic.
FS_OPERATIONS = (
    "absolute canonical weakly_canonical relative proximate copy copy_file copy_symlink create_directory "
    "create_directories create_hard_link create_symlink create_directory_symlink current_path equivalent "
    "file_size hard_link_count last_write_time permissions read_symlink remove remove_all rename "
    "resize_file space status symlink_status temp_directory_path is_empty do_copy_file"
).split()
CXX = [
    (re.compile(r"^std::filesystem::(?:__cxx11::)?(?:" + "|".join(FS_OPERATIONS) + r")\("), "std::filesystem"),
    (re.compile(r"std::filesystem::(?:__cxx11::)?(?:recursive_)?directory_iterator::"
                r"|std::filesystem::(?:__cxx11::)?directory_entry::(?:refresh|_M_)"), "std::filesystem"),
    (re.compile(r"std::(?:__cxx11::)?basic_(?:i|o)?fstream<|std::basic_filebuf<|std::__basic_file<"), "file stream"),
    (re.compile(r"^fmt::v\d+::(?:file::file|buffered_file::buffered_file|file::open_buffered_file)\("
                r"|^fmt::v\d+::ostream::ostream\("), "fmt file"),
]
# Options whose value is a file, a folder or a program of the host.
CURL_FILE_OPTIONS = re.compile(
    r"\bCURLOPT_(CAINFO|CAPATH|CRLFILE|ISSUERCERT|SSLCERT|SSLKEY|PROXY_CAINFO|PROXY_CAPATH|PROXY_CRLFILE|"
    r"PROXY_ISSUERCERT|PROXY_SSLCERT|PROXY_SSLKEY|COOKIEFILE|COOKIEJAR|ALTSVC|HSTS|NETRC_FILE|RANDOM_FILE|"
    r"EGDSOCKET|SSH_PUBLIC_KEYFILE|SSH_PRIVATE_KEYFILE|SSH_KNOWNHOSTS|UNIX_SOCKET_PATH|ABSTRACT_UNIX_SOCKET|"
    r"PINNEDPUBLICKEY|SSLKEYLOGFILE)\b\s*,\s*([^)]*)\)")


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True, errors="replace").stdout


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True, errors="replace").stdout.splitlines()
    return dict(zip(names, out))


def undefined_symbols(objects):
    """object -> set of undefined symbol names (mangled, versions stripped)."""
    found = {o: set() for o in objects}
    for start in range(0, len(objects), 200):
        batch = objects[start:start + 200]
        for line in run(["nm", "-A", "-u", "-P"] + batch).splitlines():
            head, _, rest = line.partition(": ")
            parts = rest.split()
            if head in found and parts:
                found[head].add(parts[0].split("@")[0])
    return found


def kind_of(symbol, plain):
    if symbol in PLAIN:
        return PLAIN[symbol]
    for pattern, kind in CXX:
        if pattern.search(plain):
            return kind
    return None


PLACE = re.compile(r"^(\S+):(\d+)(?: \(discriminator \d+\))?$")
UNITY = re.compile(r"/Unity/unity_\d+_cxx\.cxx$")
UNITY_SOURCE = re.compile(r'^#include "(.+)"$', re.M)
RELOCATION = re.compile(r"^\s+[0-9a-f]+: R_\S+\s+([^\s+-]+)")


def reference_places(obj, directory):
    """symbol -> every "file:line" of the object's code that refers to it, from its debug lines."""
    places = {}
    try:
        out = run(["objdump", "-d", "-r", "-l", "--no-show-raw-insn", obj])
    except subprocess.CalledProcessError:
        return places
    current = None
    for line in out.splitlines():
        place = PLACE.match(line)
        if place:
            current = f"{os.path.realpath(os.path.join(directory, place.group(1)))}:{place.group(2)}"
            continue
        relocation = RELOCATION.match(line)
        if relocation and current:
            places.setdefault(relocation.group(1).split("@")[0], []).append(current)
    return places


def sources_of(source, source_dir):
    """The sources an object was compiled from, relative to SRC: its own, or those of its unity unit."""
    if not UNITY.search(source):
        return [os.path.relpath(source, source_dir)]
    with open(source, encoding="utf-8") as f:
        return [os.path.relpath(os.path.realpath(s), source_dir) for s in UNITY_SOURCE.findall(f.read())]


def shown_place(place, relative_source, source_dir):
    """A "file:line" with the file relative to the sources when it is one of them. A cached build may
    name the worktree that compiled it first: the object's own source is named as it is here."""
    file, _, line = place.rpartition(":")
    if file.endswith("/" + relative_source):
        return f"{relative_source}:{line}"
    relative = os.path.relpath(file, source_dir)
    return f"{file if relative.startswith('..') else relative}:{line}"


def read_exceptions(path, errors):
    allowed = {}
    if not path:
        return allowed
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            rule, sep, reason = text.partition(" -- ")
            fields = rule.split(None, 1)  # a demangled symbol may hold spaces
            if not sep or not reason.strip() or len(fields) != 2:
                errors.append(f"{path}:{number}: an exception is 'SOURCE SYMBOL -- reason'")
                continue
            allowed[(fields[0], fields[1].strip())] = reason.strip()
    return allowed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--objects", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--exceptions")
    parser.add_argument("--expect")
    args = parser.parse_args()
    source_dir = os.path.realpath(args.source_dir)
    errors = []
    allowed = read_exceptions(args.exceptions, errors)

    with open(args.compile_commands, encoding="utf-8") as f:
        database = json.load(f)
    source_of = {}
    directory_of = {}
    for entry in database:
        output = entry.get("output")
        if not output:
            words = entry.get("command", "").split()
            output = words[words.index("-o") + 1] if "-o" in words[:-1] else None
        if output:
            obj = os.path.realpath(os.path.join(entry["directory"], output))
            source_of[obj] = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
            directory_of[obj] = entry["directory"]
    with open(args.objects, encoding="utf-8") as f:
        objects = sorted({os.path.realpath(line.strip()) for line in f if line.strip()})
    if not objects:
        errors.append(f"{args.objects} lists no objects")
    missing = [o for o in objects if not os.path.isfile(o)]
    for o in missing:
        errors.append(f"{o}: not built (build before this check)")
    objects = [o for o in objects if o not in missing]

    checked = []
    for o in objects:
        source = source_of.get(o)
        if source is None:
            errors.append(f"{o}: not in {args.compile_commands}, so its source is unknown")
            continue
        sources = sources_of(source, source_dir)
        if all(relative.startswith("src/platform/") for relative in sources):
            continue
        checked.append((o, source, sources))

    symbols = undefined_symbols([o for o, _, _ in checked])
    plain = demangle(sorted({s for names in symbols.values() for s in names}))
    findings = []
    used_exceptions = set()
    for o, source, sources in checked:
        hits = []
        for symbol in sorted(symbols[o]):
            shown = plain.get(symbol, symbol)
            kind = kind_of(symbol, shown)
            if kind is not None:
                hits.append((symbol, shown, kind))
        places = reference_places(o, directory_of[o]) if hits else {}
        kept = []
        for symbol, shown, kind in hits:
            where = places.get(symbol, [])
            if len(sources) == 1:
                groups = {sources[0]: where}
            else:
                # A unity unit: a reference is its own source's, or, inline code of a header, the
                # unit's, which only an exception for that header can allow.
                groups = {}
                for place in where:
                    file = place.rpartition(":")[0]
                    own = next((s for s in sources if file.endswith("/" + s)), os.path.relpath(source))
                    groups.setdefault(own, []).append(place)
                groups = groups or {os.path.relpath(source): []}
            for relative, group in groups.items():
                if relative.startswith("src/platform/"):
                    continue
                # Allowed for this source, or when every reference lies in one allowed header.
                keys = [(relative, symbol), (relative, shown)]
                headers = {place.rpartition(":")[0] for place in group}
                if len(headers) == 1:
                    keys += [(headers.pop(), symbol)]
                key = next((k for k in keys if k in allowed), None)
                if key:
                    used_exceptions.add(key)
                    continue
                # The source names the call; a header's inline code is named after it.
                shown_places = [shown_place(place, relative, source_dir) for place in group]
                own = [place for place in shown_places if place.startswith(relative + ":")]
                at = own[0] if own else f"{relative} (through {shown_places[0]})" if shown_places else relative
                kept.append((relative, shown, kind, f"{at}: {shown} ({kind}) in {os.path.relpath(o)}"))
        if "curl_easy_setopt" in symbols[o]:
            for relative in sources:
                path = source if len(sources) == 1 else os.path.join(source_dir, relative)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in CURL_FILE_OPTIONS.finditer(text):
                    if match.group(2).strip() in ("nullptr", "NULL", "0"):
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    shown = f"CURLOPT_{match.group(1)}"
                    if (relative, shown) in allowed:
                        used_exceptions.add((relative, shown))
                        continue
                    kept.append((relative, shown, "libcurl file option",
                                 f"{relative}:{line}: {shown} (libcurl file option) in {os.path.relpath(o)}"))
        findings += kept

    for key in sorted(set(allowed) - used_exceptions):
        if not args.expect:
            errors.append(f"{args.exceptions}: the exception '{key[0]} {key[1]}' is no longer needed")

    for error in errors:
        print(error)
    if args.expect:
        got = sorted({f"{os.path.basename(r)}: {s} ({k})" for r, s, k, _ in findings})
        with open(args.expect, encoding="utf-8") as f:
            want = sorted({line.strip() for line in f if line.strip() and not line.startswith("#")})
        for line in sorted(set(want) - set(got)):
            print(f"missed: {line}")
        for line in sorted(set(got) - set(want)):
            print(f"not expected: {line}")
        for _, _, _, line in findings:
            print(line)
        return 1 if errors or got != want else 0
    for _, _, _, line in findings:
        print(line)
    if findings or errors:
        print(f"{len(findings)} path-taking or program-starting call(s) outside src/platform; "
              "route them through src/platform or add an exception with its reason")
        return 1
    print(f"checked {len(checked)} objects outside src/platform")
    return 0


if __name__ == "__main__":
    sys.exit(main())
