// The shell's placeholder page until the front end lands: it shows what the back end
// answers (the log file's path) and the updater's progress events, so the command and
// event paths are in use from the first start.
const api = window.__HALVANE__;
const root = document.getElementById('root');

function row(list, label) {
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  dd.textContent = '…';
  list.append(dt, dd);
  return dd;
}

const header = document.createElement('header');
header.textContent = 'Halvane';
header.setAttribute('data-halvane-drag-region', '');
const main = document.createElement('main');
const list = document.createElement('dl');
const logPath = row(list, '로그 파일');
const update = row(list, '업데이트');
update.textContent = '-';
main.append(list);
root.append(header, main);

if (api) {
  api.invoke('get_log_path').then(
    (path) => { logPath.textContent = path; },
    (error) => { logPath.textContent = String(error); },
  );
  api.listen('app-update-progress', ({ payload }) => {
    update.textContent = JSON.stringify(payload);
  }).catch((error) => { update.textContent = String(error); });
} else {
  logPath.textContent = 'the back end is not reachable from this page';
}
