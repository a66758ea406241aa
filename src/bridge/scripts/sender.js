// The transport of the bridge: sends one invocation to the host. Filled in at
// start-up; the four constants below are replaced before injection.
;(function () {
  const processIpcMessage = __RAW_process_ipc_message_fn__
  const osName = __TEMPLATE_os_name__
  // eslint-disable-next-line no-unused-vars
  const fetchChannelDataCommand = __TEMPLATE_fetch_channel_data_command__
  const invokeKey = __TEMPLATE_invoke_key__

  // Set once the custom scheme fails in this document; never cleared.
  let customProtocolIpcFailed = false

  function sendIpcMessage(message) {
    const { cmd, callback, error, payload, options } = message

    if (!customProtocolIpcFailed) {
      const { contentType, data } = processIpcMessage(payload)
      const headers = new Headers((options && options.headers) || {})
      headers.set('Content-Type', contentType)
      headers.set('Bridge-Callback', callback)
      headers.set('Bridge-Error', error)
      headers.set('Bridge-Invoke-Key', invokeKey)

      fetch(window.__BRIDGE_INTERNALS__.convertFileSrc(cmd, 'ipc'), {
        method: 'POST',
        body: data,
        headers
      })
        .then((response) => {
          const callbackId =
            response.headers.get('Bridge-Response') === 'ok' ? callback : error
          const kind = (response.headers.get('content-type') || '').split(',')[0]
          switch (kind) {
            case 'application/json':
              return response.json().then((value) => [callbackId, value])
            case 'text/plain':
              return response.text().then((value) => [callbackId, value])
            default:
              return response.arrayBuffer().then((value) => [callbackId, value])
          }
        })
        .then(([callbackId, value]) => {
          window.__BRIDGE_INTERNALS__.runCallback(callbackId, value)
        })
        .catch((e) => {
          console.warn(
            'IPC custom protocol failed, the postMessage interface will be used instead (' +
              osName +
              ', ' +
              cmd +
              '):',
            e
          )
          customProtocolIpcFailed = true
          sendIpcMessage(message)
        })
    } else {
      const { data } = processIpcMessage({
        cmd,
        callback,
        error,
        options: {
          ...options,
          customProtocolIpcBlocked: customProtocolIpcFailed
        },
        payload,
        __BRIDGE_INVOKE_KEY__: invokeKey
      })
      window.ipc.postMessage(data)
    }
  }

  Object.defineProperty(window.__BRIDGE_INTERNALS__, 'postMessage', {
    value: sendIpcMessage
  })
})()
