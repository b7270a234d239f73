package server

import "fmt"

type (
	A int
	B string
)

type Server struct {
	name string
}

func (s *Server) Start() error {
	fmt.Println(s.name)
	return listen(s.name)
}

func listen(name string) error {
	return nil
}
