#include "safety/known_secrets.h"

#include <gtest/gtest.h>

#include <string_view>

#include "safety/read_only.h"

namespace halvane::safety {
namespace {

TEST(KnownSecrets, FindsSecretPathsAndCommands) {
  const std::string_view secrets[] = {
      "cat /etc/shadow", "sudo -n cat /etc/gshadow", "head /etc/shadow-", "grep root /etc//shadow",
      "cat /etc/./shadow", "cat /etc/ssh/../shadow", "cat /tmp/../../etc/gshadow",
      "cat /etc/ssh/ssh_host_ed25519_key", "cat /etc/ssh//ssh_host_rsa_key",
      "cat /etc/ssh/../ssh/ssh_host_ecdsa_key", "cat ~/.ssh/id_rsa", "cat /root/.ssh/id_ed25519",
      "cat /home/app/.ssh/id_ecdsa", "cat .ssh/id_rsa", "cat ~/.pgpass", "cat /var/lib/pgsql/.pgpass",
      "cat ~/.my.cnf", "cat /root/.netrc", "cat .netrc", "cat /proc/1/environ", "cat /proc/self/environ",
      "strings /proc/$$/environ", "cat /proc/1/task/1/environ", "xargs -0 < /proc/1/environ", "env",
      "printenv", "printenv HOME", "/usr/bin/env", "sudo env", "sudo -u app printenv",
      "timeout 5 env", "ls | env", "echo $(cat /etc/shadow)", "cat /etc/sha*", "cat /etc/ssh/*",
      "cat ~/.ssh/*", "cat /home/*/.ssh/id_*", "cat /proc/*/environ", "cat /etc/{passwd,shadow}",
      "grep -f/etc/shadow x", "grep --file=/etc/shadow x", "dd if=/etc/shadow", "cat < /etc/shadow",
      "cat 'unterminated",
      // recursive reads that reach a listed file, and tools that print secrets themselves
      "grep -r pass /etc", "grep -R x /", "grep -rn x /etc/ssh/", "grep --recursive x /root",
      "grep -d recurse x /home", "grep -r x", "grep -r x .", "grep -r x ~", "grep -ri x /home/app",
      "grep -r -e x /etc", "rgrep x /etc", "diff -r /etc /tmp/etc", "grep -r x /var/lib/pgsql",
      "getent shadow", "sudo getent gshadow root", "ps eww", "ps auxe", "jq -n env", "jq -n '$ENV'",
      "kubectl get secret x -o yaml", "kubectl get secrets", "oc get secret/x",
  };
  for (std::string_view c : secrets) EXPECT_TRUE(reads_known_secret(c)) << c;
}

TEST(KnownSecrets, PassesLookAlikes) {
  const std::string_view harmless[] = {
      "cat ~/.ssh/id_rsa.pub", "cat /root/.ssh/id_ed25519.pub", "cat /etc/ssh/ssh_host_rsa_key.pub",
      "cat /etc/ssl/certs/cert.pem", "cat server.key.txt", "openssl x509 -in cert.pem",
      "cat /etc/passwd", "cat /etc/shadowsocks.json", "cat /etc/ssh/sshd_config",
      "cat ~/.ssh/known_hosts", "cat ~/.ssh/authorized_keys", "cat /proc/1/status",
      "cat /proc/1/environment", "ls /etc/ssh", "grep envoy /etc/envoy.yaml", "ls /usr/bin/env",
      "echo printenv", "cat /etc/*.conf", "df -h", "",
      "grep -r error /var/log", "grep -rn x /etc/nginx", "grep x /etc", "grep -r x /usr/share",
      "getent passwd", "ps aux", "ps -ef", "ps -u apache", "ps -eo pid,comm", "jq .a f",
      "kubectl get pods",
  };
  for (std::string_view c : harmless) EXPECT_FALSE(reads_known_secret(c)) << c;
}

// The secrets test stands apart: a read of a secret is still read-only.
TEST(KnownSecrets, DoesNotChangeTheReadOnlyAnswer) {
  EXPECT_TRUE(is_read_only_command("cat /etc/shadow"));
  EXPECT_TRUE(is_read_only_command("printenv"));
  EXPECT_EQ(kReadsSecretReason, "reads a secret");
  EXPECT_EQ(kNotReadOnlyReason, "not read-only");
}

}  // namespace
}  // namespace halvane::safety
