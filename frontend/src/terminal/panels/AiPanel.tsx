// The assistant beside a terminal: the question goes to the gateway's model with the
// terminal's selected text or last output, and the commands of the answer are shown with
// their safety verdicts. Nothing is run: a command can be copied, or put on the prompt
// line for the operator to read and send with Enter; a blocked one cannot be put there.
import { useRef, useState } from 'react';
import { errorText } from '../../ipc/client';
import { bridgePins } from '../../assistant/bridgePins';
import { chatBackend, ChatTurn, TurnError } from '../../assistant/chatStream';
import { checkAnswerCommands, checkBackend, verdictNotes, verdictView, type CheckedCommand } from '../../assistant/commandCheck';
import { streamOf, type TermSession } from '../../ssh/sessions';
import { ErrorText, Field, newId, Notice } from '../../ui/common';
import { textBytes } from '../termio';
import { lastOutput, panelMessages, promptLineText, selectedText } from './aiContext';

const TONE_CLASS = { ok: 'st-full', warn: 'st-partial', danger: 'st-blocked', unknown: 'st-unknown' } as const;

interface Answer { text: string; error: string | null; aborted: boolean; commands: CheckedCommand[] }

export function AiPanel({ session }: { session: TermSession }) {
  const [context, setContext] = useState('');
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [streamText, setStreamText] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const turn = useRef<ChatTurn | null>(null);
  const connected = session.status === 'connected';

  const takeSelection = () => {
    const text = selectedText(session.id);
    setNote(text ? null : '터미널에서 선택한 텍스트가 없습니다.');
    if (text) setContext(text);
  };
  const takeOutput = () => {
    const text = lastOutput(streamOf(session.id)?.log.bytes() ?? new Uint8Array());
    setNote(text ? null : '이 세션에는 아직 출력이 없습니다.');
    if (text) setContext(text);
  };

  const ask = async () => {
    const q = question.trim();
    if (!q || turn.current) return;
    setError(null);
    setNote(null);
    setAnswer(null);
    setStreamText('');
    const got: Answer = { text: '', error: null, aborted: false, commands: [] };
    await bridgePins.around(async () => {
      const t = new ChatTurn(chatBackend, `term-ai-${newId()}`, panelMessages(q, context, session.label), setStreamText, 'openclaw');
      turn.current = t;
      try {
        const r = await t.done;
        got.text = r.text;
        got.aborted = r.aborted;
      } catch (e) {
        got.text = e instanceof TurnError ? e.partial : '';
        got.error = errorText(e);
      } finally {
        turn.current = null;
      }
    });
    if (got.text) {
      try {
        got.commands = await checkAnswerCommands(checkBackend, got.text);
      } catch (e) {
        got.error ??= `명령을 확인하지 못했습니다: ${errorText(e)}`;
      }
    }
    setStreamText(null);
    setAnswer(got);
  };

  const putOnPrompt = (c: CheckedCommand) => {
    const line = promptLineText(c.command);
    const stream = streamOf(session.id);
    if (line === null || !stream || !connected) {
      setError('이 명령은 입력줄에 넣을 수 없습니다.');
      return;
    }
    stream.send(textBytes(line));
    setNote(`입력줄에 넣었습니다. 확인한 뒤 Enter를 눌러야 실행됩니다: ${line}`);
  };
  const copy = (c: CheckedCommand) => {
    void navigator.clipboard?.writeText(c.command).then(() => setNote('명령을 복사했습니다.'), (e) => setError(errorText(e)));
  };

  const streaming = streamText !== null;
  return (
    <section className="side-panel" aria-label="AI 패널">
      <h3>AI 어시스턴트</h3>
      <div className="form-actions">
        <button type="button" onClick={takeSelection}>선택한 텍스트 가져오기</button>
        <button type="button" onClick={takeOutput}>마지막 출력 가져오기</button>
      </div>
      <form className="composer" aria-label="터미널 질문" onSubmit={(e) => { e.preventDefault(); void ask(); }}>
        <Field label="터미널 맥락" hint="질문과 함께 보낼 터미널 내용"><textarea className="code" rows={5} value={context} onChange={(e) => setContext(e.target.value)} /></Field>
        <Field label="질문"><textarea rows={2} value={question} onChange={(e) => setQuestion(e.target.value)} /></Field>
        <div className="form-actions">
          {streaming ? <button type="button" onClick={() => void turn.current?.abort()}>중지</button> : <button type="submit" className="primary" disabled={!question.trim()}>묻기</button>}
        </div>
      </form>
      <Notice text={note} />
      <ErrorText error={error} />
      {streaming ? <div className="chat-text" aria-label="답변 중">{streamText}<span className="spinner"> ▍</span></div> : null}
      {answer ? (
        <div className="side-answer" aria-label="AI 답변">
          <div className="chat-text">{answer.text}</div>
          {answer.aborted ? <div className="muted">(중단됨)</div> : null}
          <ErrorText error={answer.error} />
          {answer.commands.length ? (
            <ul className="answer-commands" aria-label="제안된 명령">
              {answer.commands.map((c) => {
                const v = verdictView(c);
                const blocked = !c.verdict || c.verdict.level === 'blocked';
                return (
                  <li key={c.command}>
                    <span className={`status ${TONE_CLASS[v.tone]}`}>{v.label}</span>
                    <code>{c.command}</code>
                    <span className="muted">{verdictNotes(c).join(' · ')}</span>
                    <button type="button" className="inline" onClick={() => copy(c)}>복사</button>
                    <button type="button" className="inline" disabled={blocked || !connected} onClick={() => putOnPrompt(c)}>입력줄에 넣기</button>
                  </li>
                );
              })}
            </ul>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
