// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chooseView } from '../src/entry/view';
import { statusInfo } from '../src/analysis/status';

describe('view chosen from the address query', () => {
  it.each([
    ['', 'main'],
    ['?foo=1', 'main'],
    ['?sessionId=s1', 'session'],
    ['?cmdHistory=1&sessionId=s1', 'cmdHistory'],
    ['?sessionId=s1&detachedWindow=1', 'detached'],
    ['?detachedWindow', 'detached'],
    ['?cmdHistory=', 'cmdHistory'],
    ['?sessionid=s1', 'main'],
  ])('%s → %s', (search, view) => {
    expect(chooseView(search)).toBe(view);
  });
});

describe('status mapping', () => {
  it.each([
    ['FULL', 'FULL', 'st-full', 0],
    ['PARTIAL', 'PARTIAL', 'st-partial', 1],
    ['BLOCKED', 'BLOCKED', 'st-blocked', 2],
    ['NO_ROUTE', 'NO_ROUTE', 'st-noroute', 3],
    ['ISOLATED', 'ISOLATED', 'st-isolated', 4],
    ['full', 'UNKNOWN', 'st-unknown', 5],
    ['toString', 'UNKNOWN', 'st-unknown', 5],
    [null, 'UNKNOWN', 'st-unknown', 5],
    [{ BLOCKED: null }, 'UNKNOWN', 'st-unknown', 5],
  ])('%j', (input, status, className, code) => {
    const info = statusInfo(input);
    expect([info.status, info.className, info.code]).toEqual([status, className, code]);
  });

  it('gives every verdict its own colour class and label', () => {
    const infos = ['FULL', 'PARTIAL', 'BLOCKED', 'NO_ROUTE', 'ISOLATED'].map(statusInfo);
    expect(new Set(infos.map((i) => i.className)).size).toBe(5);
    expect(new Set(infos.map((i) => i.label)).size).toBe(5);
  });
});
