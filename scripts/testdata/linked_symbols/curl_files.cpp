// libcurl takes its files as option numbers: the check reads a caller's options.
#include <curl/curl.h>

int planted_curl_files(CURL* handle) {
  int failed = curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) != CURLE_OK;  // clearing is fine
  failed += curl_easy_setopt(handle, CURLOPT_COOKIEJAR, "/tmp/cookies") != CURLE_OK;
  curl_mime* mime = curl_mime_init(handle);
  failed += curl_mime_filedata(curl_mime_addpart(mime), "/etc/passwd") != CURLE_OK;
  curl_mime_free(mime);
  return failed;
}
