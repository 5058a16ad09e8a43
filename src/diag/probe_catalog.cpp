/*
 * Holds a fixed table of diagnostic shell commands and answers two questions about it: which entry
 * belongs to a key, and what the whole table looks like as readable text. Nothing here runs a
 * command; a caller looks up a key and gets back a pointer to the table entry with its command
 * line, limits and flags. The text listing is built once, on first use, by walking the table in
 * order and printing a heading whenever the category name changes. The table is constant and
 * shared by both lookups, so its row order decides the listing's layout and entry pointers stay
 * valid for the life of the program.
 */
#include "diag/probe_catalog.h"

namespace halvane::diag {

namespace {

using C = ProbeCategory;

// Builds one table entry from arguments ordered for reading, with the long command last. The views
// are stored without copying, so arguments must outlive the entry; string literals do. The command
// is a complete shell line with pipes and quotes, so it needs a shell to interpret it. Long
// scripts use the raw-string delimiter ~ because some contain a closing parenthesis followed by a
// double quote, as in the (#|$) patterns of cron.user_crontab, which would end a plain raw string
// early. Adding a row also means raising kProbeCatalogSize, since surplus rows do not compile.
constexpr ProbeSpec row(std::string_view key, C category, std::uint8_t tier, std::uint64_t timeout_ms,
                        std::uint32_t cache_ttl_s, bool heavy, std::string_view description,
                        std::string_view command) {
  // Values are matched to fields by position, and the order differs from the parameter list:
  // command comes before description here. Both are string views, so swapping them would still
  // compile and put prose where the shell line belongs. The flag before heavy is derived from the
  // lifetime, so a row cannot contradict itself: mem.free with 30 gives true, web.processes with 0
  // gives false. The heavy flag is independent of it, as backup.logs_recent is heavy with a
  // lifetime of 0.
  return ProbeSpec{key, command, description, timeout_ms, cache_ttl_s, category, tier, cache_ttl_s != 0, heavy};
}

}  // namespace

// Maps a category to the text used as its heading in probe_key_list. The views point at string
// literals, so callers can keep them without copying. Names must stay distinct, because the
// listing detects a new group by comparing names, not enum values; two neighbouring categories
// with the same text would merge under one heading.
std::string_view probe_category_name(ProbeCategory category) {
  // There is no default branch, which lets compilers that check enum switches warn when a new
  // category has no case. The order of the cases has no effect on the listing, which follows the
  // table: MemoryOverview is printed before ServiceState although it comes later here.
  switch (category) {
    // These facts change rarely, so their lifetimes are long: 3600 for the user and kernel line
    // and 86400, one day in seconds, for the distribution.
    case C::Identity: return "Identity";
    // Both rows filter out memory-backed filesystems so that real disks stand out. The usage row
    // also drops overlay lines, which container layers add and which repeat the space of the disk
    // beneath them.
    case C::DiskOverview: return "DiskOverview";
    // Keys in this group start with systemd, dmesg or journal, so a category cannot be worked out
    // from a key's prefix; it has to come from the row itself.
    case C::ServiceState: return "ServiceState";
    // The listening-port row tries ss first and runs netstat only if ss exits with an error, which
    // includes ss not being installed.
    case C::ListenerSummary: return "ListenerSummary";
    case C::MemoryOverview: return "MemoryOverview";
    // The vmstat row asks for two samples one second apart and keeps the last line. The first
    // sample reports averages since boot, so dropping it leaves figures for the current second.
    case C::LoadOverview: return "LoadOverview";
    // The limit of 12 lines includes the column header printed by ps, so each list shows at most
    // 11 processes.
    case C::ProcessTop: return "ProcessTop";
    case C::NetworkBasic: return "NetworkBasic";
    // The table has no row with this category, so the key listing contains no such heading.
    case C::AdHoc: return "AdHoc";
    // In backup.files_recent the modification time is printed first, from year down to minute, so
    // a plain reverse text sort puts the newest files on top. The limit of 20 lines per directory
    // must come after that sort, or it would keep arbitrary files instead of the latest ones.
    case C::BackupAudit: return "BackupAudit";
    // Port filters rely on the column layout of ss. Listening sockets show the local address in
    // column 4, but a query by state omits the state column, so db.connections checks columns 3
    // and 4 for the local and peer ends. NR==1 keeps the header. The end anchor makes :3306 miss
    // :33060, which is why both are listed. In db.listeners the '\'' sequence closes the outer
    // quote, adds a literal one and reopens it, so awk's program is single-quoted and its dollar
    // signs need no backslash.
    case C::DatabaseStatus: return "DatabaseStatus";
    // The configuration tests merge error output into standard output because nginx -t reports its
    // result there; discarding it would leave nothing to read. The 5xx filter looks for the quote
    // that closes the request, then a status: a line with HTTP/1.1" 502 157 matches, while
    // HTTP/1.1" 200 512 does not, since 512 there is a size.
    case C::WebServer: return "WebServer";
    // The heap row reads pid, rss and vsz, and the last variable, args, takes the rest of the
    // line. Turning spaces into newlines puts each JVM flag on its own line, so patterns anchored
    // at the line start can pick them out: -Xms512m -Xmx2g becomes two matching lines. Without
    // that split only a flag at the very beginning could match.
    case C::AppServer: return "AppServer";
    // The account row keeps UID 0 and UIDs from 1000 up whose shell does not end in nologin or
    // false. Root with /bin/bash is printed, while UID 65534 with /sbin/nologin is dropped. The
    // login-failure row tests that a log is readable, not merely present, so a log the user may
    // not open leads on to the next source and finally the journal.
    case C::SecurityAudit: return "SecurityAudit";
    // The I/O row takes two samples because the counters in /proc/diskstats are running totals;
    // only the difference between two readings gives a rate. The fallback prints both readings
    // with a one-second sleep between them and leaves the subtraction to the reader. A lifetime of
    // 0 fits a measurement that describes a single moment.
    case C::StorageAdvanced: return "StorageAdvanced";
    // In cron.backup_related, grep puts the file name and a colon before each hit, so the filter
    // for commented lines looks for a # after a colon rather than at the line start:
    // /etc/crontab:# rsync is dropped. The user's own crontab is read from a pipe, so its lines
    // carry no such prefix.
    case C::CronJobs: return "CronJobs";
    // Rows in this group have a lifetime of 0, so row marks them as not cacheable. Keep that when
    // adding log rows, as new events would otherwise be hidden behind an older result.
    case C::LogAnalysis: return "LogAnalysis";
    // With dnf and yum, -C restricts the query to metadata already on the host, so the answer is
    // only as fresh as that cache and no repository is contacted. A dnf check-update exits with
    // 100 when updates exist; piping into head and ending with true keeps that code from becoming
    // the script's result.
    case C::PackageUpdate: return "PackageUpdate";
    // The source and tracking rows try chronyc, then ntpq, then timedatectl, and stop at the first
    // tool found, so the output format depends on the host. Code that reads it must not assume one
    // layout.
    case C::TimeSync: return "TimeSync";
  }
  // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
  // The return is still required, because running off the end of a function that returns a value
  // is undefined behaviour.
  return "";
}

// The scripts below run through "sh -lc" inside single quotes: inner quoting uses double
// quotes, and "\$" keeps a dollar sign for awk inside them. Every script only reads, looks
// in the usual places, drops error output, caps what it prints and ends with "true" so a
// missing tool shows as absent output rather than a failed probe.
const std::array<ProbeSpec, kProbeCatalogSize> PROBE_CATALOG = {{
    row("id.whoami", C::Identity, 0, 5000, 3600, false, "Current user, hostname, kernel version",
        "id; hostname; uname -r"),
    row("os.release", C::Identity, 0, 5000, 86400, false, "OS distribution and version",
        "cat /etc/os-release 2>/dev/null | grep -E 'PRETTY_NAME|VERSION_ID'"),
    row("disk.usage", C::DiskOverview, 0, 5000, 120, false, "Disk usage by filesystem",
        "df -hT | grep -vE 'tmpfs|devtmpfs|overlay'"),
    row("disk.inodes", C::DiskOverview, 0, 5000, 120, false, "Inode usage by filesystem",
        "df -i | grep -vE 'tmpfs|devtmpfs'"),
    row("mem.free", C::MemoryOverview, 0, 5000, 30, false, "Memory usage in MB", "free -m"),
    row("mem.swap", C::MemoryOverview, 0, 5000, 60, false, "Swap usage details",
        "swapon --show 2>/dev/null; cat /proc/swaps"),
    row("load.uptime", C::LoadOverview, 0, 5000, 15, false, "Uptime and load averages", "uptime"),
    row("load.vmstat", C::LoadOverview, 0, 8000, 15, false, "CPU/IO/memory snapshot via vmstat",
        "vmstat 1 2 2>/dev/null | tail -1"),
    row("ps.top_cpu", C::ProcessTop, 0, 5000, 15, false, "Top processes by CPU", "ps aux --sort=-%cpu | head -12"),
    row("ps.top_mem", C::ProcessTop, 0, 5000, 15, false, "Top processes by memory", "ps aux --sort=-%mem | head -12"),
    row("systemd.failed", C::ServiceState, 0, 5000, 60, false, "Failed systemd units",
        "systemctl list-units --state=failed --no-pager 2>/dev/null | head -20"),
    row("systemd.running", C::ServiceState, 1, 8000, 60, false, "Running systemd services",
        "systemctl list-units --type=service --state=running --no-pager 2>/dev/null | head -30"),
    row("dmesg.errors", C::ServiceState, 0, 5000, 60, false, "Recent kernel errors/warnings",
        "dmesg -T --level=err,warn 2>/dev/null | tail -15"),
    row("journal.errors", C::ServiceState, 1, 8000, 60, false, "Recent journal error entries",
        "journalctl -p err --since '1 hour ago' --no-pager 2>/dev/null | tail -15"),
    row("listeners.all", C::ListenerSummary, 0, 5000, 60, false, "All TCP listening ports",
        "ss -tlnp 2>/dev/null || netstat -tlnp 2>/dev/null"),
    row("listeners.established", C::ListenerSummary, 1, 5000, 30, false, "Established TCP connections",
        "ss -tnp state established 2>/dev/null | head -20"),
    row("net.interfaces", C::NetworkBasic, 0, 5000, 300, false, "Network interfaces summary", "ip -br addr show"),
    row("net.routes", C::NetworkBasic, 1, 5000, 300, false, "IP routing table", "ip route show"),
    row("backup.files_recent", C::BackupAudit, 1, 8000, 180, true,
        "Recent backup files in common backup directories with modified time and size",
        R"~(sh -lc 'for d in /backup /backups /data/backup /var/backups /u01/backup /opt/backup; do [ -d "$d" ] && echo "--- $d" && find "$d" -maxdepth 3 -type f -mtime -7 -printf "%TY-%Tm-%Td %TH:%TM %s %p\n" 2>/dev/null | sort -r | head -n 20; done; true')~"),
    row("backup.logs_recent", C::BackupAudit, 1, 10000, 0, true,
        "Recent backup-related log tails from common backup and Avamar log locations",
        R"~(sh -lc 'for f in /var/log/backup*.log /var/log/avamar/*.log /usr/local/avamar/var/*.log /var/log/rman*.log /backup/*.log; do [ -f "$f" ] && echo "--- $f" && tail -n 20 "$f" 2>/dev/null; done | head -n 200; true')~"),
    row("backup.cron_related", C::BackupAudit, 1, 6000, 300, false,
        "Backup-related cron entries including RMAN Avamar mysqldump and replication jobs",
        R"~(sh -lc 'grep -H -i -E "backup|rman|avamar|mysqldump|mariabackup|xtrabackup|rsync|replicat" /etc/crontab /etc/cron.d/* /var/spool/cron/* /var/spool/cron/crontabs/* 2>/dev/null | grep -v -E "^[^:]*:[[:space:]]*#" | head -n 80; echo "--- user crontab"; crontab -l 2>/dev/null | grep -i -E "backup|rman|avamar|mysqldump|rsync" | head -n 20; true')~"),
    row("backup.processes", C::BackupAudit, 1, 5000, 0, false,
        "Running backup and copy processes such as RMAN Avamar mysqldump mysqlbackup and rsync",
        R"~(sh -lc 'ps -eo pid,user,etime,args 2>/dev/null | grep -i -E "rman|avamar|avtar|mysqldump|mysqlbackup|mariabackup|xtrabackup|rsync" | grep -v grep | head -n 40; true')~"),
    row("backup.replication_hints", C::BackupAudit, 2, 8000, 600, true,
        "Hints of secondary copy or offsite replication from scripts and cron definitions",
        R"~(sh -lc 'grep -R -l -i -E "rsync|scp |replicat|offsite|aws s3|rclone" /etc/crontab /etc/cron.d /usr/local/bin /opt/scripts 2>/dev/null | head -n 40; echo "---"; grep -h -i -E "rsync|scp |rclone|aws s3" /etc/crontab /etc/cron.d/* 2>/dev/null | grep -v -E "^[[:space:]]*#" | head -n 40; true')~"),
    row("backup.mount_targets", C::BackupAudit, 1, 5000, 120, false,
        "Mounted backup target filesystems and backup-related mount usage",
        R"~(sh -lc 'df -hT 2>/dev/null | grep -i -E "^Filesystem|backup|bak|nfs|cifs|/data" | head -n 40; echo "---"; grep -i -E "backup|bak|nfs|cifs" /proc/mounts 2>/dev/null | head -n 40; true')~"),
    row("db.processes", C::DatabaseStatus, 1, 5000, 0, false,
        "Oracle and MariaDB database background processes and listener processes",
        R"~(sh -lc 'ps -eo pid,user,etime,args 2>/dev/null | grep -E "ora_pmon|ora_smon|ora_lgwr|ora_dbw|tnslsnr|mysqld|mariadbd" | grep -v grep | head -n 50; true')~"),
    row("db.listeners", C::DatabaseStatus, 1, 5000, 0, false, "Database listener ports for Oracle and MariaDB or MySQL",
        R"~(sh -lc 'ss -lntp 2>/dev/null | awk '\''NR==1 || $4 ~ /:1521$|:3306$|:33060$/ {print}'\'' | head -n 50')~"),
    row("db.versions", C::DatabaseStatus, 1, 5000, 1800, false,
        "Installed database client and server binary versions for Oracle RMAN MySQL and MariaDB",
        R"~(sh -lc 'for b in mysql mysqld mariadb mariadbd sqlplus rman; do p=$(command -v $b 2>/dev/null); [ -n "$p" ] && echo "--- $b: $p"; done; mysql --version 2>/dev/null; mariadb --version 2>/dev/null; [ -n "$ORACLE_HOME" ] && ls "$ORACLE_HOME" 2>/dev/null | head -n 10; true')~"),
    row("db.connections", C::DatabaseStatus, 1, 5000, 0, false,
        "Established TCP connections to Oracle and MariaDB or MySQL ports",
        R"~(sh -lc 'ss -tnp state established 2>/dev/null | awk "NR==1 || \$3 ~ /:1521\$|:3306\$|:33060\$/ || \$4 ~ /:1521\$|:3306\$|:33060\$/" | head -n 50; true')~"),
    row("db.storage_paths", C::DatabaseStatus, 1, 5000, 120, false,
        "Filesystem usage and path presence for common Oracle and MariaDB data locations",
        R"~(sh -lc 'for d in /u01 /u02 /oradata /opt/oracle /var/lib/mysql /var/lib/mariadb /data/mysql; do if [ -e "$d" ]; then echo "--- $d present"; df -h "$d" 2>/dev/null | tail -n 1; else echo "--- $d absent"; fi; done; true')~"),
    row("db.error_logs_recent", C::DatabaseStatus, 1, 10000, 0, true,
        "Recent Oracle alert logs and MariaDB or MySQL error log tails",
        R"~(sh -lc 'for f in /var/log/mysqld.log /var/log/mysql/error.log /var/log/mariadb/mariadb.log /var/lib/mysql/*.err; do [ -f "$f" ] && echo "--- $f" && tail -n 30 "$f" 2>/dev/null; done; for f in $(find /u01/app/oracle/diag -maxdepth 6 -name "alert_*.log" 2>/dev/null | head -n 3); do echo "--- $f"; tail -n 30 "$f" 2>/dev/null; done; true')~"),
    row("db.slowlog_config", C::DatabaseStatus, 1, 5000, 600, false,
        "MariaDB or MySQL slow query logging configuration and thresholds",
        R"~(sh -lc 'grep -R -h -i -E "slow_query_log|long_query_time|log_slow|log_queries_not_using_indexes" /etc/my.cnf /etc/my.cnf.d /etc/mysql 2>/dev/null | grep -v -E "^[[:space:]]*#" | head -n 40; true')~"),
    row("web.processes", C::WebServer, 1, 5000, 0, false, "Nginx or Apache worker and master processes",
        R"~(sh -lc 'ps -eo pid,user,etime,args 2>/dev/null | grep -E "nginx|httpd|apache2" | grep -v grep | head -n 40; true')~"),
    row("web.listeners", C::WebServer, 1, 5000, 0, false,
        "HTTP and HTTPS listening ports for web servers and reverse proxies",
        R"~(sh -lc 'ss -lntp 2>/dev/null | awk "NR==1 || \$4 ~ /:80\$|:443\$|:8080\$|:8443\$/" | head -n 50; true')~"),
    row("web.config_test", C::WebServer, 1, 8000, 120, false, "Web server configuration syntax check for Nginx and Apache",
        R"~(sh -lc 'if command -v nginx >/dev/null 2>&1; then echo "--- nginx"; nginx -t 2>&1 | head -n 20; fi; if command -v apachectl >/dev/null 2>&1; then echo "--- apache"; apachectl -t 2>&1 | head -n 20; elif command -v httpd >/dev/null 2>&1; then echo "--- httpd"; httpd -t 2>&1 | head -n 20; fi; true')~"),
    row("web.vhosts", C::WebServer, 1, 8000, 600, false,
        "Virtual host and SSL certificate configuration summary from Nginx and Apache configs",
        R"~(sh -lc 'grep -R -n -E "^[[:space:]]*(server_name|listen|ssl_certificate|ServerName|ServerAlias|SSLCertificateFile|<VirtualHost)" /etc/nginx /etc/httpd /etc/apache2 2>/dev/null | head -n 120; true')~"),
    row("web.error_logs_recent", C::WebServer, 1, 5000, 0, false, "Recent Nginx and Apache error log lines",
        R"~(sh -lc 'for f in /var/log/nginx/error.log /var/log/httpd/error_log /var/log/apache2/error.log; do [ -f "$f" ] && echo "--- $f" && tail -n 30 "$f" 2>/dev/null; done; true')~"),
    row("web.cert_expiry", C::WebServer, 2, 8000, 1800, false,
        "Web related X509 certificate subject issuer and expiry dates from common locations",
        R"~(sh -lc 'for f in $(grep -R -h -o -E "(ssl_certificate|SSLCertificateFile)[[:space:]]+[^;[:space:]]+" /etc/nginx /etc/httpd /etc/apache2 2>/dev/null | awk "{print \$2}" | sort -u | head -n 20); do [ -f "$f" ] && echo "--- $f" && openssl x509 -noout -subject -issuer -enddate -in "$f" 2>/dev/null; done; true')~"),
    row("web.access_5xx_recent", C::WebServer, 1, 5000, 0, false,
        "Recent HTTP 5xx access log entries from common web access logs",
        R"~(sh -lc 'for f in /var/log/nginx/access.log /var/log/httpd/access_log /var/log/apache2/access.log; do [ -f "$f" ] && echo "--- $f" && tail -n 2000 "$f" 2>/dev/null | grep -E "\" 5[0-9][0-9] " | tail -n 30; done; true')~"),
    row("app.processes", C::AppServer, 1, 5000, 0, false, "Tomcat JBoss and WildFly related Java processes",
        R"~(sh -lc 'ps -eo pid,user,etime,rss,args 2>/dev/null | grep -E "catalina|tomcat|jboss|wildfly" | grep -v grep | cut -c1-300 | head -n 30; true')~"),
    row("app.listeners", C::AppServer, 1, 5000, 0, false,
        "Application server listening ports such as Tomcat AJP HTTP HTTPS and JBoss management",
        R"~(sh -lc 'ss -lntp 2>/dev/null | awk "NR==1 || \$4 ~ /:8005\$|:8009\$|:8080\$|:8443\$|:9990\$|:9999\$/" | head -n 50; true')~"),
    row("app.jvm_heap", C::AppServer, 1, 5000, 0, false,
        "Java process memory footprint and JVM heap flags for application servers",
        R"~(sh -lc 'ps -eo pid,rss,vsz,args 2>/dev/null | grep java | grep -v grep | head -n 10 | while read pid rss vsz args; do echo "--- pid=$pid rss_kb=$rss vsz_kb=$vsz"; echo "$args" | tr " " "\n" | grep -E "^-Xm[sx]|^-XX:(Max)?MetaspaceSize|^-XX:.Use.*GC" | head -n 10; done; true')~"),
    row("app.deployments", C::AppServer, 1, 8000, 300, true,
        "Deployed WAR and EAR artifacts in common Tomcat JBoss and WildFly paths",
        R"~(sh -lc 'for d in /opt/tomcat/webapps /usr/share/tomcat/webapps /var/lib/tomcat*/webapps /opt/jboss/standalone/deployments /opt/wildfly/standalone/deployments; do [ -d "$d" ] && echo "--- $d" && find "$d" -maxdepth 1 -mindepth 1 -printf "%TY-%Tm-%Td %TH:%TM %s %p\n" 2>/dev/null | head -n 40; done; true')~"),
    row("app.logs_recent", C::AppServer, 1, 5000, 0, false, "Recent Tomcat JBoss and WildFly application server log tails",
        R"~(sh -lc 'for f in /opt/tomcat/logs/catalina.out /var/log/tomcat*/catalina.out /usr/share/tomcat/logs/catalina.out /opt/jboss/standalone/log/server.log /opt/wildfly/standalone/log/server.log; do [ -f "$f" ] && echo "--- $f" && tail -n 30 "$f" 2>/dev/null; done; true')~"),
    row("app.systemd_units", C::AppServer, 1, 5000, 120, false, "Systemd units related to Tomcat JBoss and WildFly",
        R"~(sh -lc 'systemctl list-units --all --no-pager 2>/dev/null | grep -i -E "tomcat|jboss|wildfly" | head -n 20; systemctl list-unit-files --no-pager 2>/dev/null | grep -i -E "tomcat|jboss|wildfly" | head -n 20; true')~"),
    row("sec.selinux_status", C::SecurityAudit, 1, 5000, 300, false, "SELinux enforcement mode and status summary",
        R"~(sh -lc 'if command -v getenforce >/dev/null 2>&1; then getenforce 2>/dev/null; sestatus 2>/dev/null | head -n 20; else echo "selinux tools not installed"; fi; grep -E "^SELINUX=" /etc/selinux/config 2>/dev/null; true')~"),
    row("sec.firewall_summary", C::SecurityAudit, 1, 8000, 120, false,
        "Firewall state and active rules from firewalld nftables or iptables",
        R"~(sh -lc 'if command -v firewall-cmd >/dev/null 2>&1; then (sudo firewall-cmd --state && sudo firewall-cmd --list-all) || (firewall-cmd --state 2>/dev/null && firewall-cmd --list-all 2>/dev/null); elif command -v nft >/dev/null 2>&1; then sudo nft list ruleset | head -n 80 || nft list ruleset 2>/dev/null | head -n 80; else sudo iptables -S | head -n 80 || iptables -S 2>/dev/null | head -n 80; fi')~"),
    row("sec.sshd_effective", C::SecurityAudit, 1, 5000, 300, false,
        "Effective SSH daemon authentication and session control settings",
        R"~(sh -lc 'sshd -T 2>/dev/null | grep -i -E "^(permitrootlogin|passwordauthentication|pubkeyauthentication|kbdinteractiveauthentication|permitemptypasswords|maxauthtries|maxsessions|clientaliveinterval|clientalivecountmax|logingracetime|allowusers|allowgroups|usepam|x11forwarding) " | head -n 40; echo "--- sshd_config"; grep -i -E "^[[:space:]]*(PermitRootLogin|PasswordAuthentication|PubkeyAuthentication|PermitEmptyPasswords|MaxAuthTries|MaxSessions|ClientAlive|AllowUsers|AllowGroups|UsePAM)" /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf 2>/dev/null | head -n 40; true')~"),
    row("sec.user_shells", C::SecurityAudit, 1, 5000, 600, false, "Interactive user accounts with UID and login shell summary",
        R"~(sh -lc 'awk -F: "(\$3 == 0 || \$3 >= 1000) && \$7 !~ /(nologin|false)\$/ {print \$1, \$3, \$7}" /etc/passwd 2>/dev/null | head -n 80; true')~"),
    row("sec.sudo_policy", C::SecurityAudit, 1, 5000, 600, false,
        "Configured sudo privilege grants and NOPASSWD rules if readable",
        R"~(sh -lc '(grep -R -n -E "^[^#].*(ALL=|NOPASSWD)" /etc/sudoers /etc/sudoers.d 2>/dev/null || sudo -n grep -R -n -E "^[^#].*(ALL=|NOPASSWD)" /etc/sudoers /etc/sudoers.d 2>/dev/null) | head -n 80')~"),
    row("sec.cert_expiry_common", C::SecurityAudit, 2, 8000, 1800, false,
        "Common system certificate files with subject issuer and expiry dates",
        R"~(sh -lc 'for f in /etc/pki/tls/certs/localhost.crt /etc/pki/tls/certs/server.crt /etc/ssl/certs/ssl-cert-snakeoil.pem /etc/ssl/certs/server.crt /etc/pki/ca-trust/source/anchors/*.crt /usr/local/share/ca-certificates/*.crt; do [ -f "$f" ] && echo "--- $f" && openssl x509 -noout -subject -issuer -enddate -in "$f" 2>/dev/null; done | head -n 120; true')~"),
    row("sec.login_failures_recent", C::SecurityAudit, 1, 5000, 0, false,
        "Recent SSH and authentication failures from secure log or sshd journal",
        R"~(sh -lc 'if [ -r /var/log/secure ]; then grep -i -E "failed|failure|invalid user" /var/log/secure | tail -n 30; elif [ -r /var/log/auth.log ]; then grep -i -E "failed|failure|invalid user" /var/log/auth.log | tail -n 30; else journalctl -u sshd -u ssh --since "24 hours ago" --no-pager 2>/dev/null | grep -i -E "failed|failure|invalid user" | tail -n 30; fi; true')~"),
    row("storage.block_layout", C::StorageAdvanced, 1, 5000, 600, false,
        "Block device layout filesystem type mountpoint UUID and model information",
        R"~(sh -lc 'lsblk -o NAME,TYPE,FSTYPE,SIZE,MOUNTPOINT,UUID,MODEL 2>/dev/null | head -n 80; echo "--- partitions"; head -n 40 /proc/partitions 2>/dev/null; true')~"),
    row("storage.lvm_summary", C::StorageAdvanced, 1, 6000, 600, false,
        "Physical volume volume group and logical volume summary for LVM",
        R"~(sh -lc 'if command -v pvs >/dev/null 2>&1; then echo "--- pvs"; pvs 2>/dev/null | head -n 40; echo "--- vgs"; vgs 2>/dev/null | head -n 40; echo "--- lvs"; lvs 2>/dev/null | head -n 60; else echo "lvm tools not installed"; fi; true')~"),
    row("storage.mdraid_status", C::StorageAdvanced, 1, 5000, 300, false,
        "Linux software RAID status from mdstat and mdadm if accessible",
        R"~(sh -lc 'head -n 40 /proc/mdstat 2>/dev/null; if command -v mdadm >/dev/null 2>&1; then echo "--- mdadm"; mdadm --detail --scan 2>/dev/null | head -n 20; fi; true')~"),
    row("storage.nfs_mounts", C::StorageAdvanced, 1, 5000, 120, false, "NFS and CIFS mount presence and usage summary",
        R"~(sh -lc 'grep -E " (nfs|nfs4|cifs|smb3) " /proc/mounts 2>/dev/null | head -n 40; echo "---"; df -hT -t nfs -t nfs4 -t cifs 2>/dev/null | head -n 40; true')~"),
    row("storage.mount_options", C::StorageAdvanced, 1, 5000, 300, false,
        "Static and current mount configuration including mount options",
        R"~(sh -lc 'echo "--- /etc/fstab"; grep -v -E "^[[:space:]]*(#|$)" /etc/fstab 2>/dev/null | head -n 60; echo "--- current"; grep -v -E "^[^ ]+ /(proc|sys|dev|run)" /proc/mounts 2>/dev/null | head -n 80; true')~"),
    row("storage.io_snapshot", C::StorageAdvanced, 1, 10000, 0, true,
        "Short IOPS and latency snapshot from iostat or diskstats fallback",
        R"~(sh -lc 'if command -v iostat >/dev/null 2>&1; then iostat -dx 1 2 2>/dev/null | tail -n 40; else echo "--- /proc/diskstats, two samples one second apart"; head -n 30 /proc/diskstats; sleep 1; echo "---"; head -n 30 /proc/diskstats; fi; true')~"),
    row("cron.user_crontab", C::CronJobs, 1, 5000, 300, false, "Current user crontab entries without comments and blank lines",
        R"~(sh -lc 'crontab -l 2>/dev/null | grep -v -E "^[[:space:]]*(#|$)" | head -n 80; true')~"),
    row("cron.system_crontab", C::CronJobs, 1, 5000, 300, false, "System crontab and active files under cron.d",
        R"~(sh -lc 'echo "--- /etc/crontab"; grep -v -E "^[[:space:]]*(#|$)" /etc/crontab 2>/dev/null | head -n 60; for f in /etc/cron.d/*; do [ -f "$f" ] && echo "--- $f" && grep -v -E "^[[:space:]]*(#|$)" "$f" 2>/dev/null | head -n 20; done; true')~"),
    row("cron.periodic_dirs", C::CronJobs, 1, 5000, 600, false,
        "Scripts present in cron hourly daily weekly and monthly directories",
        R"~(sh -lc 'for d in /etc/cron.hourly /etc/cron.daily /etc/cron.weekly /etc/cron.monthly; do echo "--- $d"; ls -1 "$d" 2>/dev/null | head -n 40; done; true')~"),
    row("cron.backup_related", C::CronJobs, 1, 6000, 300, false,
        "Backup-related cron definitions across user and system cron locations",
        R"~(sh -lc 'grep -R -H -i -E "backup|rman|avamar|dump|rsync|snapshot" /etc/crontab /etc/cron.d /etc/cron.daily /etc/cron.weekly /var/spool/cron 2>/dev/null | grep -v -E ":[[:space:]]*#" | head -n 80; echo "--- user crontab"; crontab -l 2>/dev/null | grep -i -E "backup|rman|avamar|dump|rsync" | head -n 20; true')~"),
    row("cron.recent_exec_logs", C::CronJobs, 1, 5000, 0, false,
        "Recent cron execution log lines from cron log or system journal",
        R"~(sh -lc 'if [ -r /var/log/cron ]; then tail -n 40 /var/log/cron; elif [ -r /var/log/syslog ]; then grep -i cron /var/log/syslog | tail -n 40; else journalctl -u crond -u cron --since "24 hours ago" --no-pager 2>/dev/null | tail -n 40; fi; true')~"),
    row("cron.recent_failures", C::CronJobs, 1, 5000, 0, false,
        "Recent cron failures permission issues and command-not-found errors",
        R"~(sh -lc '(cat /var/log/cron 2>/dev/null; grep -h -i cron /var/log/syslog /var/log/messages 2>/dev/null; journalctl -u crond -u cron --since "24 hours ago" --no-pager 2>/dev/null) | grep -i -E "fail|error|denied|not found|exit status [1-9]" | tail -n 40; true')~"),
    row("log.messages_errors", C::LogAnalysis, 1, 5000, 0, false,
        "Recent system error lines from messages log or journal error priority",
        R"~(sh -lc 'if [ -r /var/log/messages ]; then grep -i -E "error|fail|crit" /var/log/messages | tail -n 40; elif [ -r /var/log/syslog ]; then grep -i -E "error|fail|crit" /var/log/syslog | tail -n 40; else journalctl -p err --since "24 hours ago" --no-pager 2>/dev/null | tail -n 40; fi; true')~"),
    row("log.secure_errors", C::LogAnalysis, 1, 5000, 0, false,
        "Recent authentication and access denial events from secure log or sshd journal",
        R"~(sh -lc 'if [ -r /var/log/secure ]; then grep -i -E "denied|failed|failure|invalid|refused" /var/log/secure | tail -n 40; elif [ -r /var/log/auth.log ]; then grep -i -E "denied|failed|failure|invalid|refused" /var/log/auth.log | tail -n 40; else journalctl -u sshd -u ssh --since "24 hours ago" --no-pager 2>/dev/null | grep -i -E "denied|failed|failure|invalid|refused" | tail -n 40; fi; true')~"),
    row("log.kernel_errors", C::LogAnalysis, 1, 5000, 0, false,
        "Recent kernel warnings and errors including filesystem IO and OOM signals",
        R"~(sh -lc '(dmesg -T --level=err,warn 2>/dev/null || journalctl -k -p warning --since "24 hours ago" --no-pager 2>/dev/null) | grep -i -E "error|warn|fail|i/o|oom|ext4|xfs" | tail -n 40; true')~"),
    row("log.disk_fs_errors", C::LogAnalysis, 1, 6000, 0, false,
        "Disk and filesystem related IO errors from kernel and system logs",
        R"~(sh -lc '(dmesg -T 2>/dev/null; cat /var/log/messages /var/log/syslog /var/log/kern.log 2>/dev/null | tail -n 5000) | grep -i -E "i/o error|ext4-fs error|xfs.*(error|corrupt)|blk_update_request|buffer i/o|remount.*read-only|read-only file system" | tail -n 40; true')~"),
    row("log.oom_events", C::LogAnalysis, 1, 5000, 0, false, "Out-of-memory events and OOM killer activity from system logs",
        R"~(sh -lc '(dmesg -T 2>/dev/null; cat /var/log/messages /var/log/syslog /var/log/kern.log 2>/dev/null | tail -n 5000) | grep -i -E "out of memory|oom-killer|oom_reaper|killed process" | tail -n 30; true')~"),
    row("log.systemd_errors", C::LogAnalysis, 1, 5000, 0, false, "Failed systemd units and recent journal error entries",
        R"~(sh -lc 'echo "--- failed units"; systemctl --failed --no-pager 2>/dev/null | head -n 20; echo "--- journal errors"; journalctl -p err -b --no-pager 2>/dev/null | tail -n 30; true')~"),
    row("pkg.pending_updates", C::PackageUpdate, 2, 10000, 1800, true, "Available package updates from DNF or YUM repositories",
        R"~(sh -lc 'if command -v dnf >/dev/null 2>&1; then dnf -q -C check-update 2>/dev/null | head -n 80; elif command -v yum >/dev/null 2>&1; then yum -q -C check-update 2>/dev/null | head -n 80; elif command -v apt >/dev/null 2>&1; then apt list --upgradable 2>/dev/null | head -n 80; fi; true')~"),
    row("pkg.security_updates", C::PackageUpdate, 2, 10000, 1800, true,
        "Available security advisories and security updates from package manager metadata",
        R"~(sh -lc 'if command -v dnf >/dev/null 2>&1; then dnf -q -C updateinfo list --security 2>/dev/null | head -n 80; elif command -v yum >/dev/null 2>&1; then yum -q -C updateinfo list security 2>/dev/null | head -n 80; elif command -v apt >/dev/null 2>&1; then apt list --upgradable 2>/dev/null | grep -i security | head -n 80; fi; true')~"),
    row("pkg.history_recent", C::PackageUpdate, 1, 5000, 900, false, "Recent package transaction history from DNF or YUM",
        R"~(sh -lc 'if command -v dnf >/dev/null 2>&1; then dnf -q -C history list 2>/dev/null | head -n 30; elif command -v yum >/dev/null 2>&1; then yum -q -C history list 2>/dev/null | head -n 30; elif [ -r /var/log/dpkg.log ]; then grep -E " (install|upgrade|remove) " /var/log/dpkg.log | tail -n 30; fi; true')~"),
    row("pkg.kernel_installed", C::PackageUpdate, 1, 5000, 1800, false,
        "Installed kernel packages for patch level and reboot planning checks",
        R"~(sh -lc 'echo "running: $(uname -r)"; if command -v rpm >/dev/null 2>&1; then rpm -q kernel kernel-core 2>/dev/null | tail -n 20; elif command -v dpkg-query >/dev/null 2>&1; then dpkg-query -W -f="\${Package} \${Version}\n" "linux-image-*" 2>/dev/null | head -n 20; fi; ls -1 /boot 2>/dev/null | grep -E "^vmlinuz" | tail -n 10; true')~"),
    row("pkg.repos_enabled", C::PackageUpdate, 1, 5000, 1800, false, "Enabled package repositories and repository counts",
        R"~(sh -lc 'if command -v dnf >/dev/null 2>&1; then dnf -q -C repolist --enabled 2>/dev/null | head -n 60; elif command -v yum >/dev/null 2>&1; then yum -q -C repolist enabled 2>/dev/null | head -n 60; else grep -h -v -E "^[[:space:]]*(#|$)" /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | head -n 60; fi; true')~"),
    row("time.clock_status", C::TimeSync, 1, 5000, 0, false, "Current system date time timezone and timedatectl summary",
        R"~(sh -lc 'date; date -u; timedatectl 2>/dev/null | head -n 20; true')~"),
    row("time.sync_sources", C::TimeSync, 1, 5000, 0, false, "NTP or chrony upstream sources peers and reachability summary",
        R"~(sh -lc 'if command -v chronyc >/dev/null 2>&1; then chronyc -n sources -v 2>/dev/null | head -n 40; elif command -v ntpq >/dev/null 2>&1; then ntpq -pn 2>/dev/null | head -n 40; else timedatectl timesync-status 2>/dev/null | head -n 20; fi; true')~"),
    row("time.sync_tracking", C::TimeSync, 1, 5000, 0, false, "Time synchronization offset frequency and tracking details",
        R"~(sh -lc 'if command -v chronyc >/dev/null 2>&1; then chronyc tracking 2>/dev/null | head -n 20; elif command -v ntpq >/dev/null 2>&1; then ntpq -c rv 2>/dev/null | head -n 20; else timedatectl show 2>/dev/null | grep -i -E "ntp|sync" | head -n 20; fi; true')~"),
    row("time.service_status", C::TimeSync, 1, 5000, 120, false, "Installed and active time synchronization services",
        R"~(sh -lc 'for s in chronyd chrony ntpd ntp systemd-timesyncd; do st=$(systemctl is-active "$s" 2>/dev/null); en=$(systemctl is-enabled "$s" 2>/dev/null); [ -n "$st$en" ] && echo "$s active=$st enabled=$en"; done; echo "--- installed"; command -v chronyc chronyd ntpq ntpd 2>/dev/null; true')~"),
    row("time.config_summary", C::TimeSync, 1, 5000, 600, false,
        "Chrony or NTP configuration summary including servers pools and stepping options",
        R"~(sh -lc 'for f in /etc/chrony.conf /etc/chrony/chrony.conf /etc/ntp.conf /etc/systemd/timesyncd.conf; do [ -f "$f" ] && echo "--- $f" && grep -i -E "^[[:space:]]*(server|pool|peer|makestep|maxslewrate|driftfile|rtcsync|NTP=|FallbackNTP=)" "$f" 2>/dev/null | head -n 40; done; true')~"),
}};

// Finds an entry by comparing the key with each row in table order. The match is exact and
// case-sensitive: disk.usage is found, while disk and Disk.usage are not. If two rows shared a
// key, the earlier one would be returned and the later one could not be reached, so keys must be
// unique. The pointer refers to static storage; callers must not free it and may keep it.
const ProbeSpec* find_probe_spec(std::string_view key) {
  // Iterating by reference matters, because the address of the element is returned. A copy made
  // per iteration would be gone by the time the caller used the pointer.
  for (const auto& spec : PROBE_CATALOG)
    if (spec.key == key) return &spec;
  // An unknown key is an ordinary outcome, not an error raised here, so callers must test for null
  // before reading the entry.
  return nullptr;
}

// Returns the table as text, one heading per category run and one line per key. It begins "#
// Identity", then "- id.whoami : Current user, hostname, kernel version" and "- os.release : OS
// distribution and version", then a blank line and "# DiskOverview". Each call returns a reference
// to the same string.
const std::string& probe_key_list() {
  // The lambda runs on the first call only, and the language makes concurrent first calls wait for
  // it to finish. Caching cannot go stale because the table is constant. If building throws, for
  // instance when memory runs out, the string stays uninitialised and the next call tries again.
  static const std::string list = [] {
    std::string out;
    // A view is enough here, since it refers to the literals returned by probe_category_name and
    // not to the growing output, whose buffer may move.
    std::string_view previous;
    // Kept separately from the previous name so that the first row gets a heading whatever its
    // name is, and so that no blank line precedes it.
    bool first = true;
    for (const auto& spec : PROBE_CATALOG) {
      const std::string_view name = probe_category_name(spec.category);
      // Only neighbouring rows are compared, so rows of one category must stay together in the
      // table. A row placed apart from its group would print the same heading a second time.
      if (first || name != previous) {
        // The first newline ends the last key line of the previous group, which has none of its
        // own, and the second makes the blank line between groups.
        if (!first) out += "\n\n";
        out += "# ";
        out += name;
        // Updated only when a heading is written; in the other case the two names are already
        // equal.
        previous = name;
      }
      // The newline goes before each entry rather than after it. This separates the entry from
      // either the heading or the entry above, and leaves the finished text without a trailing
      // newline.
      out += '\n';
      out += "- ";
      out += spec.key;
      out += " : ";
      out += spec.description;
      // Cleared after the heading check has used it, so the second row onward depends on the name
      // comparison alone.
      first = false;
    }
    return out;
  }();
  return list;
}

}  // namespace halvane::diag
