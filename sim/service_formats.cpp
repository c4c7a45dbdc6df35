/*
 * Builds the text that the simulated macOS programs print, from values the caller passes in. Each
 * function only returns a string: printing it, choosing the stream and setting the exit code are
 * left to the caller, and no state is kept between calls. Tabs, trailing spaces and newlines are
 * part of the result, so tidying them changes what a reader of the output sees.
 */
#include "sim/service_formats.h"

#include <string.h>

#include <fmt/core.h>

namespace brivel::sim::formats {

// Each code uses only the arguments its text needs: max_time_ms matters for 28 alone, port for 7
// and 35. For 45, host is printed as the name that couldn't be bound. Any other code, 0 included,
// reads "Failure" with its own number, so call this only for a failed request.
std::string curl_error(int code, std::string_view host, int port, long long max_time_ms) {
  std::string text;
  switch (code) {
    case 6: text = fmt::format("Could not resolve host: {}", host); break;
    case 7: text = fmt::format("Failed to connect to {} port {} after 0 ms: Couldn't connect to server", host, port); break;
    case 22: text = "The requested URL returned error: 404"; break;
    case 28: text = fmt::format("Operation timed out after {} milliseconds with 0 bytes received", max_time_ms); break;
    case 35: text = fmt::format("LibreSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}:{} ", host, port); break;
    case 45: text = fmt::format("Couldn't bind to '{}'", host); break;
    case 52: text = "Empty reply from server"; break;
    case 56: text = "Recv failure: Connection reset by peer"; break;
    case 60: text = "SSL certificate problem: unable to get local issuer certificate"; break;
    default: text = "Failure"; break;
  }
  return fmt::format("curl: ({}) {}\n", code, text);
}

std::string launchctl_print(const LaunchdJob& job) {
  // A pid of 0 means not running; the active count, the state and the pid line all follow from
  // this one test.
  const bool running = job.pid != 0;
  std::string text = fmt::format("system/{} = {{\n\tactive count = {}\n\tpath = {}\n\ttype = LaunchDaemon\n\tstate = {}\n\n",
                                 job.label, running ? 1 : 0, job.plist, running ? "running" : "not running");
  // front() needs at least one argument, so a job with an empty list must not get here. The first
  // word appears twice, as the program and as the first argument.
  text += fmt::format("\tprogram = {}\n\targuments = {{\n", job.program_arguments.front());
  for (const std::string& word : job.program_arguments) text += fmt::format("\t\t{}\n", word);
  text += "\t}\n\n";
  if (!job.stderr_path.empty()) text += fmt::format("\tstderr path = {}\n", job.stderr_path);
  text += fmt::format(
      "\tdefault environment = {{\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}}\n\n"
      "\tenvironment = {{\n\t\tXPC_SERVICE_NAME => {}\n\t}}\n\n"
      "\tdomain = system\n\tminimum runtime = {}\n\texit timeout = {}\n\truns = {}\n",
      job.label, job.throttle_interval, job.exit_timeout, job.runs);
  if (running) text += fmt::format("\tpid = {}\n", job.pid);
  // These lines tell of the last exit, so a running job can show them beside its pid. The signal
  // is tested before the exit code: with last_signal 9, last_exit_code isn't printed.
  if (!job.exited) {
    text += "\tlast exit code = (never exited)\n";
  } else if (job.last_signal != 0) {
    text += fmt::format("\tlast terminating signal = {}: {}\n", strsignal(job.last_signal), job.last_signal);
  } else {
    text += fmt::format("\tlast exit code = {}\n", job.last_exit_code);
  }
  return text + "}\n";
}

std::string launchctl_print_not_found(std::string_view label) {
  return fmt::format("Bad request.\nCould not find service \"{}\" in domain for system\n", label);
}

// Codes without a text of their own keep their number but read as an input/output error: 5 gives
// "Bootstrap failed: 5: Input/output error". plist is printed only when why is given.
std::string bootstrap_failed(int code, std::string_view plist, std::string_view why) {
  const char* text = code == 1    ? "Operation not permitted"
                     : code == 2  ? "No such file or directory"
                     : code == 37 ? "Operation already in progress"
                                  : "Input/output error";
  std::string detail = why.empty() ? "" : fmt::format("{}: {}\n", plist, why);
  return detail + fmt::format("Bootstrap failed: {}: {}\n", code, text);
}

std::string open_no_app_named(std::string_view name) {
  return fmt::format("Unable to find application named '{}'\n", name);
}

std::string open_no_app_with_id(std::string_view bundle_id) {
  return fmt::format("Unable to find application with bundle identifier '{}'\n", bundle_id);
}

std::string ifconfig_utun(const NetworkInterface& interface) {
  // The flags are fixed and the number is their hexadecimal sum: 0x1 + 0x10 + 0x40 + 0x8000 =
  // 0x8051.
  std::string text = fmt::format("{}: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu {}\n", interface.name, interface.mtu);
  if (!interface.address.empty()) {
    // {0} is used twice, so both ends of the link show the same address. An interface without an
    // address gets the flags line alone.
    text += fmt::format("\tinet {0} --> {0} netmask {1} \n", interface.address, interface.netmask);
  }
  return text;
}

std::string drweb_cfshow(std::string_view setting, const std::vector<std::string>& values) {
  // No values still gives one line, with nothing after the equals sign; several values repeat the
  // setting's name, one line each.
  if (values.empty()) return fmt::format("{} = \n", setting);
  std::string text;
  for (const std::string& value : values) text += fmt::format("{} = {}\n", setting, value);
  return text;
}

std::string uapi_get(const std::vector<AmneziaPeer>& peers) {
  // The tunnel's own key and AmneziaWG's obfuscation settings: fixed values of the simulated Mac.
  std::string text =
      "private_key=3067b1e0b2a7d1ddbae3c1b1a32a595d135782045841f81a63a6867ceb3a0126\n"
      "listen_port=51820\n"
      "jc=4\njmin=40\njmax=70\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n";
  for (const AmneziaPeer& peer : peers) {
    // public_key has to come first for each peer, since it opens a new section and the lines after
    // it belong to that peer until the next key.
    text += fmt::format("public_key={}\nprotocol_version=1\n", peer.public_key);
    if (!peer.endpoint.empty()) text += fmt::format("endpoint={}\n", peer.endpoint);
    text +=
        "last_handshake_time_sec=1760000000\nlast_handshake_time_nsec=0\ntx_bytes=1212\nrx_bytes=2224\n"
        "persistent_keepalive_interval=25\n";
    for (const std::string& allowed : peer.allowed_ips) text += fmt::format("allowed_ip={}\n", allowed);
  }
  // The errno line and the blank line after it end the reply, also when there are no peers.
  return text + "errno=0\n\n";
}

}  // namespace brivel::sim::formats
