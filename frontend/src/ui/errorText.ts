// Korean sentences for the back end's common failure texts. The back end's texts stay
// exactly as they are (logs, agents and tests read them); the page shows the sentence
// for the user and the original text beneath it. A text with no entry is shown as is.

export interface ExplainedError {
  /** what the user reads first */
  sentence: string;
  /** the back end's text, unchanged */
  original: string;
}

interface Entry {
  /** matched against the start of the text, or anywhere for a RegExp */
  match: string | RegExp;
  sentence: string;
}

export const GATEWAY_PAGE_HINT = '게이트웨이는 왼쪽 메뉴의 "게이트웨이" 페이지에서 연결합니다.';
export const AI_KEY_HINT = '설정 → "AI 키"에서 키를 저장해 주세요.';

const ENTRIES: Entry[] = [
  { match: 'Failed to parse private key: ', sentence: '개인 키를 읽지 못했습니다. 키 형식과 암호를 확인해 주세요.' },
  { match: 'Jump server authentication failed', sentence: '점프 호스트에 로그인하지 못했습니다. 점프 호스트의 사용자 이름과 비밀번호나 키를 확인해 주세요.' },
  { match: /^Jump server (password|key) auth failed: /, sentence: '점프 호스트에 로그인하지 못했습니다. 점프 호스트의 사용자 이름과 비밀번호나 키를 확인해 주세요.' },
  { match: 'Jump server connection failed: ', sentence: '점프 호스트에 연결하지 못했습니다. 주소와 포트, 네트워크를 확인해 주세요.' },
  { match: 'Authentication failed', sentence: '로그인하지 못했습니다. 사용자 이름과 비밀번호나 키를 확인해 주세요.' },
  { match: 'SSH TCP connection failed (before authentication/PTY): ', sentence: '서버에 연결하지 못했습니다. 주소와 포트, 방화벽을 확인해 주세요.' },
  { match: 'Host key verification failed: the server key changed for ', sentence: '서버의 키가 전에 신뢰한 키와 다릅니다. 서버가 바뀐 것이 맞는지 확인하기 전에는 연결하지 마세요.' },
  { match: 'Host key approval required: ', sentence: '처음 연결하는 서버입니다. 서버 키를 확인하고 신뢰해야 연결됩니다.' },
  { match: 'Host key verification failed: ', sentence: '서버 키를 확인하지 못했습니다.' },
  { match: 'SFTP_TRANSFER_CANCELLED: partial destination retained', sentence: '전송을 취소했습니다. 받던 파일의 일부가 대상 위치에 남아 있습니다.' },
  { match: /^SSH session not found|^Session not found$/, sentence: '세션을 찾을 수 없습니다. 연결이 끊겼을 수 있으니 다시 연결해 주세요.' },
  { match: /No such file/, sentence: '파일이나 폴더가 없습니다. 경로를 확인해 주세요.' },
  { match: /Permission denied/, sentence: '권한이 없습니다. 이 사용자로 읽거나 쓸 수 있는 경로인지 확인해 주세요.' },
  { match: /^Not started$/, sentence: '게이트웨이 연결을 아직 시작하지 않았습니다. "게이트웨이" 페이지의 "연결"로 시작해 주세요.' },
  // Also inside a step's failure ("… probe plan failed: OpenAI API key is not configured. …").
  { match: /OpenAI API key is not configured\./, sentence: `OpenAI API 키가 없습니다. ${AI_KEY_HINT}` },
  { match: 'Gateway에 연결되어 있지 않습니다.', sentence: GATEWAY_PAGE_HINT },
  { match: /^Search request failed/, sentence: '웹 검색에 실패했습니다. 이 컴퓨터의 인터넷 연결과 프록시 설정을 확인해 주세요.' },
];

/** The sentence for `text` with the text itself, or null when the table has none. */
export function explainError(text: string): ExplainedError | null {
  const original = text.trim();
  if (!original) return null;
  for (const e of ENTRIES) {
    const hit = typeof e.match === 'string' ? original.startsWith(e.match) : e.match.test(original);
    if (hit) return { sentence: e.sentence, original: text };
  }
  return null;
}

/** True for the back end's text of a missing OpenAI key, whose place is settings → "AI 키". */
export function needsAiKey(text: string | null | undefined): boolean {
  return !!text && text.includes('OpenAI API key is not configured.');
}
