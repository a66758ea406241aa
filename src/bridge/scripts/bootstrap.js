Object.defineProperty(window, 'isBridgeHost', { value: true })
if (!('__BRIDGE_INTERNALS__' in window)) {
  Object.defineProperty(window, '__BRIDGE_INTERNALS__', { value: { plugins: {} } })
}
