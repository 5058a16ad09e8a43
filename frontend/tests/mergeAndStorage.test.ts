import { describe, expect, it } from 'vitest';
import { applyPeerings, applyRefresh } from '../src/analysis/merge';
import { emptyAnalysis } from '../src/ipc/model';
import { applyImportedLocalStorage, snapshotLocalStorage } from '../src/storage/localSettings';
import { pair } from './fixtures';

describe('refresh replies', () => {
  it('replace only the lists they carry', () => {
    const current = { ...emptyAnalysis(), connectivity: [pair({})], orphans: [{ resource_type: 'Floating IP', resource_id: 'f', detail: '', sub_type: '' }] };
    const next = applyRefresh(current, { orphans: [], ports: [] });
    expect(next.connectivity).toBe(current.connectivity);
    expect(next.orphans).toEqual([]);
    expect(current.orphans).toHaveLength(1);
  });

  it('start from the empty analysis when none is held, and ignore members that are no lists of it', () => {
    const next = applyRefresh(null, { vpcs: [{ id: 'v', name: 'n', cidr: '', state: '', tenant_id: '' }], bogus: [1], instances: null } as never);
    expect(next.vpcs).toHaveLength(1);
    expect(next.instances).toEqual([]);
    expect('bogus' in next).toBe(false);
  });

  it('peerings change only an analysis that is held', () => {
    expect(applyPeerings(null, [])).toBeNull();
    expect(applyPeerings(emptyAnalysis(), [{ id: 'p', name: '', local_vpc_id: 'a', peer_vpc_id: 'b', state: '', tenant_id: '' }])!.peerings).toHaveLength(1);
  });
});

describe('local storage in migration', () => {
  it('exports every entry', () => {
    localStorage.setItem('screensaverMode', 'matrix');
    localStorage.setItem('screensaverPassword', 'old');
    expect(snapshotLocalStorage()).toEqual({ screensaverMode: 'matrix', screensaverPassword: 'old' });
  });

  it('applies the source settings but not this PC’s runtime state or old secrets', () => {
    localStorage.setItem('connectorDeviceId', 'this-pc');
    const r = applyImportedLocalStorage({
      screensaverMode: 'off', screensaverTimeout: '60', connectorDeviceId: 'other-pc', connectorAuthToken: 't',
      screensaverPassword: 'p', scanStates: '{}', selectedCheck: 'x', vyr_ssh_sessions: '[]', ScanStates: 'kept',
    });
    expect(r.applied.sort()).toEqual(['ScanStates', 'screensaverMode', 'screensaverTimeout']);
    expect(localStorage.getItem('connectorDeviceId')).toBe('this-pc');
    expect(localStorage.getItem('screensaverPassword')).toBeNull();
    expect(localStorage.getItem('screensaverMode')).toBe('off');
  });
});
