import React from "react";

export function View(props: { title: string }) {
  return <div className="view">{props.title}</div>;
}

interface ViewProps {
  title: string;
}

const Wrapped = (p: ViewProps) => <View title={p.title} />;
