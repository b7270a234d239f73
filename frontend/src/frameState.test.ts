import { describe, expect, it } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { frameState, trackSearchBar } from './frameState';

describe('search bar state', () => {
  it('follows the view while it is shown and is closed when the view goes with the bar open', async () => {
    const open = ref(false);
    const scope = effectScope();
    scope.run(() => trackSearchBar(() => open.value));
    open.value = true;
    await nextTick();
    expect(frameState.searchOpen).toBe(true);
    scope.stop();
    expect(frameState.searchOpen).toBe(false);
  });
});
