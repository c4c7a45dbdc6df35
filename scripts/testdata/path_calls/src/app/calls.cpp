// What the boundary check must find (lines 3, 4, 5, 7) and what it must let pass.
void planted() {
  int fd = ::open("/etc/hosts", O_RDONLY);
  std::filesystem::exists("/etc/hosts");
  std::ifstream in("/etc/hosts");
  // path-ok:
  stat("/etc/hosts", &info);
  // path-ok: the host's null device, not a file of the simulated Mac
  int null = open("/dev/null", O_RDONLY);
  file.open(name);  // a member function of our own
  const char* text = "open(\"/etc/hosts\")";  /* unlink("x") in a comment */
  std::filesystem::path joined = std::filesystem::path("/a") / "b";
}
class Notifier {
  virtual void remove(std::string_view identifier) = 0;  // a method of our own, declared
  static Result<Forwarder> open(UniqueFd socket);
};
