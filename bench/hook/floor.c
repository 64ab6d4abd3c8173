/* The floor: the least a hook can do. Reads stdin and control.json, makes the one POST and
   prints the answer; no parsing, no checks. Built static by run.sh; not part of the product. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Reads fd until end of input or an error into a buffer that starts at 64 KiB and doubles each
   time it fills, so 70 000 bytes of input end in a 128 KiB buffer; the byte count goes to *len. */
static char *slurp(int fd, size_t *len) {
  size_t cap = 1 << 16, n = 0;
  char *b = malloc(cap);
  for (ssize_t r; (r = read(fd, b + n, cap - n)) > 0;)
    if ((n += (size_t)r) == cap) b = realloc(b, cap *= 2);
  *len = n;
  return b;
}

int main(int argc, char **argv) {
  const char *event = argc > 2 ? argv[2] : "";
  size_t in_len, ctl_len;
  char *in = slurp(0, &in_len), path[4096];
  snprintf(path, sizeof path, "%s/.ostrand/control.json", getenv("HOME"));
  int cf = open(path, O_RDONLY);
  /* A missing control.json, port or token ends the hook silently with status 0, as does a failed
     connect below. */
  if (cf < 0) return 0;
  char *ctl = slurp(cf, &ctl_len), *p = strstr(ctl, "\"port\":"), *t = strstr(ctl, "\"token\":\"");
  if (!p || !t) return 0;
  int port = atoi(p + 7);
  /* Skips the 9 characters of "token":" to the token's first byte; the next line cuts it at its
     closing quote. */
  t += 9;
  *strchr(t, '"') = 0;
  char *req = malloc(in_len + 4096);
  /* The 23 in Content-Length is the wrapper around the payload: 10 bytes of {"event":", 12 of
     ","payload": and the closing brace. */
  int head = sprintf(req,
                     "POST /api/claude-hook HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n"
                     "{\"event\":\"%s\",\"payload\":",
                     port, t, in_len + strlen(event) + 23, event);
  /* The event from stdin goes in unchanged and unchecked right after the head, followed by the
     brace that closes the wrapper. */
  memcpy(req + head, in, in_len);
  req[head + in_len] = '}';
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) return 0;
  /* Loops because write may send less than asked; total counts the head, the input and that brace. */
  for (size_t off = 0, total = (size_t)head + in_len + 1; off < total;) {
    ssize_t w = write(s, req + off, total - off);
    if (w <= 0) return 0;
    off += (size_t)w;
  }
  size_t ans_len;
  /* Connection: close makes the agent end the stream, so reading to end of input gets the whole
     answer, and the body is what follows the first blank line. */
  char *ans = slurp(s, &ans_len), *body = strstr(ans, "\r\n\r\n");
  if (body) write(1, body + 4, ans_len - (size_t)(body + 4 - ans));
  return 0;
}
