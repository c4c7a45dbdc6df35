#!/usr/bin/perl
# The Linux build's boundary, kept by the build: code outside src/platform/ never calls a path-taking
# function of the C library or of std::filesystem itself; every path goes through src/platform,
# which maps it into the simulated Mac and resolves it beneath the root's descriptor. Run by CTest
# (label unit) as: perl scripts/check_path_calls.pl SOURCE_DIR. Prints every use it finds as
# "file:line: call" and fails when there is one.
#
# Not checked: src/platform/ itself, sim/, tests/, bench/, fuzz/, frontend/ and, under src/, the
# files only tests build: *_test.cpp and the helpers named for tests (a name holding "_test", "test_",
# "testdata", "_fixture" or starting "fake_").
#
# An exception names its reason in one comment on the same line or on the line just above:
#     // path-ok: <why this path is not one of the simulated Mac's>
# A marker without a reason does not count.
use strict;
use warnings;
use File::Find;

my $root = shift // '.';
my @checked = ("$root/src");
my $skipped = qr{^src/platform/|/[^/]*(?:_test|test_|testdata|_fixture)[^/]*$|/fake_[^/]*$};

# Calls of the C library (and POSIX) that take a path, as free functions (a member call such as
# `file.open(` is another function).
my @libc = qw(
  open open64 openat openat2 creat fopen fopen64 freopen opendir scandir
  stat stat64 lstat lstat64 fstatat statx statfs statvfs access faccessat eaccess euidaccess
  realpath canonicalize_file_name readlink readlinkat
  unlink unlinkat remove rmdir rename renameat renameat2 link linkat symlink symlinkat
  mkdir mkdirat mkfifo mkfifoat mknod mknodat mkdtemp mkstemp mkstemps mkostemp tmpfile tempnam tmpnam
  chmod fchmodat lchmod chown lchown fchownat truncate truncate64 utime utimes utimensat lutimes
  chdir chroot mount umount umount2 dlopen
  execv execve execvp execvpe execl execle execlp fexecve execveat posix_spawn posix_spawnp popen
  inotify_add_watch name_to_handle_at open_by_handle_at
);
my $libc = join '|', @libc;
# std::filesystem operations that touch the file system (path arithmetic is fine).
my @fs = qw(
  absolute canonical weakly_canonical relative proximate copy copy_file copy_symlink create_directory
  create_directories create_hard_link create_symlink create_directory_symlink current_path exists
  equivalent file_size hard_link_count last_write_time permissions read_symlink remove remove_all rename
  resize_file space status symlink_status temp_directory_path is_block_file is_character_file
  is_directory is_empty is_fifo is_other is_regular_file is_socket is_symlink
  directory_iterator recursive_directory_iterator
);
my $fs = join '|', @fs;
my $fs_prefix = qr{(?:std::)?(?:filesystem|fs)::};

my @patterns = (
  [qr{(?<![\w.>:])(?:::)?($libc)\s*\(}, 'C library'],
  [qr{(?:\bstd|(?<![\w:]))::(fopen|remove|rename|tmpfile|system)\s*\(}, 'C library'],
  [qr{$fs_prefix($fs)\b}, 'std::filesystem'],
  [qr{\bSYS_((?:open|openat|openat2|creat|execve|execveat|stat|lstat|newfstatat|statx|access|faccessat|faccessat2|readlink|readlinkat|unlink|unlinkat|rename|renameat|renameat2|mkdir|mkdirat|rmdir|link|linkat|symlink|symlinkat|chmod|fchmodat|chown|fchownat|truncate|mknod|mknodat))\b}, 'system call'],
  [qr{\bstd::(ifstream|ofstream|fstream|basic_ifstream|basic_ofstream|basic_fstream|filebuf)\b}, 'file stream'],
);

my @found;
my $check = sub {
  return unless -f $_ && /\.(?:cpp|cc|h|hpp)$/;
  my $file = $File::Find::name;
  (my $relative = $file) =~ s{^\Q$root\E/}{};
  return if $relative =~ $skipped;
  open(my $in, '<', $file) or die "cannot read $file: $!\n";
  my @lines = <$in>;
  close $in;
  my $in_comment = 0;
  for my $at (0 .. $#lines) {
    my $code = $lines[$at];
    # Comments and string literals say nothing about what is called.
    if ($in_comment) {
      if ($code =~ s{^.*?\*/}{}) { $in_comment = 0 } else { next }
    }
    $code =~ s{/\*.*?\*/}{}g;
    if ($code =~ s{/\*.*$}{}) { $in_comment = 1 }
    $code =~ s{"(?:\\.|[^"\\])*"}{""}g;
    $code =~ s{'(?:\\.|[^'\\])'}{''}g;
    $code =~ s{//.*$}{};
    $code =~ s{^\s*#\s*include.*$}{};
    for my $pattern (@patterns) {
      my ($regex, $kind) = @$pattern;
      while ($code =~ /$regex/g) {
        my $call = $1;
        next if $kind eq 'C library' && declares(substr($code, 0, $-[0]));
        next if allowed(\@lines, $at);
        push @found, sprintf("%s:%d: %s (%s)", $relative, $at + 1, $call, $kind);
      }
    }
  }
};

# A name after a type is a declaration of our own function or method of that name (`void open(`,
# `Result<void> remove(`), not a call; after `return` and its kin it is a call.
sub declares {
  my ($before) = @_;
  return 0 unless $before =~ /([\w>*&])\s*$/;
  return 1 if $1 !~ /\w/;
  my ($word) = $before =~ /(\w+)\s*$/;
  return $word !~ /^(?:return|co_return|co_await|co_yield|throw|else|do|case|not|and|or)$/;
}

sub allowed {
  my ($lines, $at) = @_;
  for my $line ($lines->[$at], $at > 0 ? $lines->[$at - 1] : '') {
    return 1 if $line =~ m{//\s*path-ok:\s*\S};
  }
  return 0;
}

find({wanted => $check, no_chdir => 1}, grep { -d } @checked);

if (@found) {
  print "Path-taking calls outside src/platform/ (use or add a function there, or mark the line with\n";
  print "\"// path-ok: <reason>\" on it or just above it):\n";
  print "$_\n" for sort @found;
  exit 1;
}
print "No path-taking call outside src/platform/.\n";
exit 0;
